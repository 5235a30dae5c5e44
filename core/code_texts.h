// The texts of every status code of the Store Process, given to the
// messaging library before anything can log a block.
#ifndef CORE_CODE_TEXTS_H
#define CORE_CODE_TEXTS_H

// Registers the table of every layer; calling it again changes nothing.
void RegisterStoreProcessCodeTexts();

#endif
