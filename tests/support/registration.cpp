/*
 * Pairs the library's init and exit calls, with registered_ recording whether an exit is still
 * owed.
 */
#include "tests/support/registration.h"

::testing::AssertionResult Registration::Register(int32_t mode, const std::string &service) {
  End();
  StatusBlock blk;
  TAVRO_SERVER_INIT(mode, service.c_str(), &self_, &blk);
  // Only a positive code fails; zero or below counts as registered.
  if (blk.code[0] > 0)
    return ::testing::AssertionFailure()
           << "cannot register " << service << ": code " << blk.code[0];
  registered_ = true;
  return ::testing::AssertionSuccess();
}

void Registration::End() {
  if (!registered_) return;
  StatusBlock blk;
  TAVRO_SERVER_EXIT(&blk);
  registered_ = false;
}
