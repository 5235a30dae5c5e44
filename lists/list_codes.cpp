/*
 * Builds the text table of the list codes and registers it with the messaging library under both
 * facilities.
 */
#include "lists/list_codes.h"

#include <iterator>

namespace {

const TavroCodeText kListCodeTexts[] = {LIST_CODES(STATUS_CODE_TEXT)};

}  // namespace

void RegisterListCodeTexts() {
  for (int32_t facility : {TAVRO_FAC_STORE, TAVRO_FAC_LIST})
    TAVRO_REGISTER_CODE_TEXTS(facility, kListCodeTexts,
                              static_cast<int32_t>(std::size(kListCodeTexts)));
}
