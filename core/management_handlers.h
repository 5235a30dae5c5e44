// Handlers of the collaborative management requests (refresh, resume,
// forward status).
#ifndef CORE_MANAGEMENT_HANDLERS_H
#define CORE_MANAGEMENT_HANDLERS_H

// Logged and dropped: the store service answers none of them.
void HandleCollaborativeRequest(char *request);

#endif
