// Reply conversion: a GET reply to a polled declaration cut down to the
// tags whose value or status moved past their deadband, and the dummy tag
// names that replace the real ones when NOTAGINFO is on.
#ifndef LISTS_REPLY_CONVERSION_H
#define LISTS_REPLY_CONVERSION_H

#include <cstdint>

#include "base/messaging.h"

// Turns a GET reply into an UNS reply holding only the changed tags, and
// remembers what it passed on in the filter's arrays (the last six
// arguments before *converted come from the entry's ChangeFilter;
// lastValuesSize is the size of lastValues). On success *converted is a
// library message (free it with TAVRO_SERVER_FREEMSG). kErrNoTagChanged: no
// tag changed. A failure leaves *converted untouched.
void convertGetReplyToUnsol(const ServiceAddress *store, char *reply, int32_t *firstReplyDone,
                            int32_t tagCount, const TavroDeadband *deadbands,
                            uint32_t *lastStatuses, char *lastValues, uint32_t lastValuesSize,
                            char **converted, StatusBlock *status);

// 1 when the tag described by item moved past its deadband (or its status
// changed) between lastValue and newValue, else 0. Statuses are three
// 32-bit words; no pointer needs to be aligned.
int valueChanged(const TavroTplItem *item, const void *newValue, const void *lastValue,
                 const void *newStatus, const void *lastStatus, const TavroDeadband *deadband);

// Replaces the tag names that end message by "-" each and shrinks it (a
// reply of no tags is copied as it is). A copy left in *copy is freed
// first; on success *copy is a new malloc'ed message the caller frees with
// free().
void makeDummyTagMessage(char *message, char **copy, StatusBlock *status);

#endif
