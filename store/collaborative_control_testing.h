// What tests do to the collaborative control and the process never does.
#ifndef STORE_COLLABORATIVE_CONTROL_TESTING_H
#define STORE_COLLABORATIVE_CONTROL_TESTING_H

#include "base/messaging.h"
#include "store/collaborative_control.h"

// The builder of the pause record (null: the library's
// TAVRO_MGMT_BLD_COLLAB_PAUSESOURCE), so a test can make the build fail.
using PauseRecordBuilder = void (*)(const ServiceAddress *src, const ServiceAddress *dest,
                                    char **msg, StatusBlock *status);
void SetPauseRecordBuilder(PauseRecordBuilder build);

#endif
