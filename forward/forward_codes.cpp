/*
 * Expands the FORWARD_CODES list into a table of code texts and registers it under
 * TAVRO_FAC_STORE.
 */
#include "forward/forward_codes.h"

#include <iterator>

namespace {

const TavroCodeText kForwardCodeTexts[] = {FORWARD_CODES(STATUS_CODE_TEXT)};

}  // namespace

void RegisterForwardCodeTexts() {
  TAVRO_REGISTER_CODE_TEXTS(TAVRO_FAC_STORE, kForwardCodeTexts,
                            static_cast<int32_t>(std::size(kForwardCodeTexts)));
}
