/*
 * Expands STORE_CODES into a table of texts and registers it under the store facility.
 */
#include "store/store_codes.h"

#include <iterator>

namespace {

const TavroCodeText kStoreCodeTexts[] = {STORE_CODES(STATUS_CODE_TEXT)};

}  // namespace

void RegisterStoreCodeTexts() {
  TAVRO_REGISTER_CODE_TEXTS(TAVRO_FAC_STORE, kStoreCodeTexts,
                            static_cast<int32_t>(std::size(kStoreCodeTexts)));
}
