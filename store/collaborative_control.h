// Collaborative control: what the refresh, resume and forward status
// management requests do to the forwarding of collaborative destinations.
// A pause is a record queued behind what is already stored for the
// destination, so the ForwardThread pauses only when it reaches it. It sits
// on the storing path because it queues that record through the reply
// buffers. Main thread only, like every change of the store list.
#ifndef STORE_COLLABORATIVE_CONTROL_H
#define STORE_COLLABORATIVE_CONTROL_H

#include <cstdint>

class CollaborativeConfig;

// The store list indexes the operations examine: 0 up to this, at most
// every slot; 0 when the store list is empty.
int32_t StoreListScanCount();

// Reloads the configuration; removes the store files of destinations whose
// node left the collaborative; queues a pause record for every destination
// whose node is the partner of a node that joined (unless it is paused).
void PauseCollaborativeSources(CollaborativeConfig *config);

// Clears every pause, requested or taken, and wakes the threads concerned.
void ResumeCollaborativeForwarding();

// 1 while some requested pause has not taken effect yet, else 0. *named
// (may be null) gets the last examined index with a pause requested, or -1
// when there is none: the entry the forward status line names.
int32_t GetCollaborativePauseStatus(int32_t *named);

#endif
