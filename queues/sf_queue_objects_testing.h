// What tests, benchmarks and fuzz targets do to the queue objects and the
// process never does.
#ifndef QUEUES_SF_QUEUE_OBJECTS_TESTING_H
#define QUEUES_SF_QUEUE_OBJECTS_TESTING_H

#include <cstdint>
#include <string_view>

#include "queues/sf_queue_objects.h"

// Where the queue server objects come from (tests give a fake); returns
// the factory that was in place.
using SFQueueFactory = int32_t (*)(std::string_view clsid, std::string_view iid, void **object);
SFQueueFactory SetSFQueueFactory(SFQueueFactory factory);
// Forgets every record.
void ResetSFQueuesForTest();

#endif
