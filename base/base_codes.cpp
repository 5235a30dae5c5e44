/*
 * Expands the base code list into a table of texts and registers it with the messaging library
 * under the store facility.
 */
#include "base/base_codes.h"

#include <iterator>

namespace {

const TavroCodeText kBaseCodeTexts[] = {BASE_CODES(STATUS_CODE_TEXT)};

}  // namespace

void RegisterBaseCodeTexts() {
  TAVRO_REGISTER_CODE_TEXTS(TAVRO_FAC_STORE, kBaseCodeTexts,
                            static_cast<int32_t>(std::size(kBaseCodeTexts)));
}
