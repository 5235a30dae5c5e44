// The status codes of the Store Process: one name and one text per code
// across every layer's table, and every table registered by start-up, so
// the library writes each code's text.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/base_codes.h"
#include "core/code_texts.h"
#include "forward/forward_codes.h"
#include "lists/list_codes.h"
#include "queues/queue_codes.h"
#include "store/store_codes.h"

namespace {

const TavroCodeText kEveryCode[] = {
    BASE_CODES(STATUS_CODE_TEXT) QUEUE_CODES(STATUS_CODE_TEXT) LIST_CODES(STATUS_CODE_TEXT)
        FORWARD_CODES(STATUS_CODE_TEXT) STORE_CODES(STATUS_CODE_TEXT)};

std::string formatted(int32_t facility, int32_t code) {
  StatusBlock b;
  TAVRO_SERVER_INITBLK(&b);
  TAVRO_SERVER_LDBLK(facility, code, &b);
  char *text = nullptr;
  StatusBlock spare;
  return TAVRO_ERR_FMTBLK("T", &b, &text, &spare) == 1 && text ? text : "";
}

TEST(StatusCodes, EveryCodeHasOneNameAndEveryNameOneCode) {
  std::set<int32_t> codes;
  std::set<std::string> names;
  for (const TavroCodeText &c : kEveryCode) {
    EXPECT_TRUE(codes.insert(c.code).second) << c.code << " is in two tables";
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GT(c.code, 13000) << c.name;
    EXPECT_LT(c.code, 14000) << c.name;
    EXPECT_NE(std::string(c.text), "") << c.name;
  }
}

TEST(StatusCodes, StartUpRegistersTheTextOfEveryCode) {
  RegisterStoreProcessCodeTexts();
  RegisterStoreProcessCodeTexts();  // again: nothing changes
  for (const TavroCodeText &c : kEveryCode)
    EXPECT_EQ(formatted(TAVRO_FAC_STORE, c.code),
              "T: facility=13 error=" + std::to_string(c.code) + ": " + c.text)
        << c.name;
  // Declarations load some list codes with the scan list update facility.
  for (int32_t code : {kErrTagsNotRemoved, kErrScanEntryNotRemoved, kErrTagListsNotMerged})
    EXPECT_EQ(formatted(TAVRO_FAC_LIST, code).find("unknown error"), std::string::npos) << code;
}

}  // namespace
