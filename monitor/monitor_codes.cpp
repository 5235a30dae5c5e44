/*
 * Expands the endpoint's code list into a static table and registers its texts under the store
 * facility.
 */
#include "monitor/monitor_codes.h"

#include <iterator>

namespace {

const TavroCodeText kMonitorCodeTexts[] = {MONITOR_CODES(STATUS_CODE_TEXT)};

}  // namespace

void RegisterMonitorCodeTexts() {
  TAVRO_REGISTER_CODE_TEXTS(TAVRO_FAC_STORE, kMonitorCodeTexts,
                            static_cast<int32_t>(std::size(kMonitorCodeTexts)));
}
