// Replies that the DLGP service sends to the store service (GET, UNS).
#ifndef CORE_REPLY_HANDLER_H
#define CORE_REPLY_HANDLER_H

// Logged and dropped until the storing path is in.
void HandleReplyToStore(char *reply);

#endif
