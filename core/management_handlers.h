// Handlers of the collaborative management requests: refresh (pause),
// resume and forward status. Each does its part of the collaborative
// control and sends the management reply to the request's reply
// destination (its sender when it names none).
#ifndef CORE_MANAGEMENT_HANDLERS_H
#define CORE_MANAGEMENT_HANDLERS_H

// Reloads the collaborative configuration, removes the store files of the
// nodes that left it and queues a pause for the partners of those that
// joined.
void HandleRefreshCollaborative(char *request);
// Clears every pause and wakes the destinations' threads.
void HandleResumeCollaborative(char *request);
// Answers 1 while a requested pause has not taken effect yet, else 0.
void HandleCollaborativeForwardStatus(char *request);

#endif
