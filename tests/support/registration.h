// A test's registration with the messaging library: TAVRO_SERVER_INIT in
// Register, TAVRO_SERVER_EXIT when the guard goes, however the test ends
// (a failed ASSERT returns from the test body and skips what follows it).
// The library holds one registration per process, so a registration left
// behind makes every later test of the process fail to register.
#ifndef TESTS_SUPPORT_REGISTRATION_H
#define TESTS_SUPPORT_REGISTRATION_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/tavro/tavro.h"

class Registration {
 public:
  Registration() = default;
  ~Registration() { End(); }
  Registration(const Registration &) = delete;
  Registration &operator=(const Registration &) = delete;

  // Registers this process as service (TAVRO_SERVER_INIT with mode);
  // the failure says the library's code.
  ::testing::AssertionResult Register(int32_t mode, const std::string &service);
  bool Registered() const { return registered_; }
  // This process's address, as the library gave it.
  const ServiceAddress &Self() const { return self_; }
  // Ends the registration now (once; later calls do nothing).
  void End();

 private:
  bool registered_ = false;
  ServiceAddress self_{};
};

#endif
