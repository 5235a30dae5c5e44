/*
 * Builds the queue layer's table of code texts and registers it under the store facility.
 */
#include "queues/queue_codes.h"

#include <iterator>

namespace {

const TavroCodeText kQueueCodeTexts[] = {QUEUE_CODES(STATUS_CODE_TEXT)};

}  // namespace

void RegisterQueueCodeTexts() {
  TAVRO_REGISTER_CODE_TEXTS(TAVRO_FAC_STORE, kQueueCodeTexts,
                            static_cast<int32_t>(std::size(kQueueCodeTexts)));
}
