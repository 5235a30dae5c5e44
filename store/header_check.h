// The check a reply's header passes before the reply is stored: a header
// with a bad field is dumped to the log and not stored.
#ifndef STORE_HEADER_CHECK_H
#define STORE_HEADER_CHECK_H

#include <cstdint>

// 1 when the header may be stored; 0 when it was rejected (the dump is then
// logged under the store service name). The message holds at least the
// 292-byte header. listId serves only the dump.
int CheckStoreMessageHeader(const char *message, int32_t listId);

// 1 when what the message names as its source may be believed from its
// sender, else 0 (logged, at most one line per sender a period). A cancel
// names the request source whose request it cancels: only a sender on
// that source's node may cancel it. A GET or UNS reply comes from the
// DLGP service, which runs on the store's node: a reply from a sender on
// another node is refused, whichever client it names. Every other message
// passes. The message holds at least the 292-byte header.
//
// The sender's address is what the message writes into its header, so on
// an open messaging server this only keeps honest mistakes and careless
// forgeries apart; the server's rights (docs/operations.md) are what keep
// a stranger from sending replies or commands at all.
int CheckMessageSource(const char *message);

#endif
