// Handlers of the notifications: SHUT, DISCONNECT, STOPGET and the store
// commands (MSG).
#ifndef CORE_NOTIFICATION_HANDLERS_H
#define CORE_NOTIFICATION_HANDLERS_H

// Ends the registration and marks the loop for its end (status 0).
void HandleShutdown(char *message);
void HandleDisconnect(char *message);
void HandleStopGet(char *message);
// A store command: logged and dropped until the store file commands are in.
void HandleStoreCommand(char *message);

#endif
