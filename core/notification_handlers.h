// Handlers of the notifications: SHUT, DISCONNECT, STOPGET and the store
// commands (MSG).
#ifndef CORE_NOTIFICATION_HANDLERS_H
#define CORE_NOTIFICATION_HANDLERS_H

// Ends the registration and marks the loop for its end (the process then
// ends with status 0).
void HandleShutdown(char *message);
// Logged and ignored.
void HandleDisconnect(char *message);
void HandleStopGet(char *message);
// A store command. Remove-store-file (from the forward service only) and
// clean-up-store-file remove the named client's store files, for every
// node of its collaborative, and save the store list; a command of the
// wrong size is logged and dropped, and other commands are ignored.
void HandleStoreCommand(char *message);

#endif
