// No exception leaves the library through a function with C linkage: an
// exception thrown beneath an entry point (here by a log sink) comes back
// as a failure in the call's status block and as the last error.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_test.h"

namespace {

enum class Throw { kNoMemory, kLength, kOther };

Throw gThrow = Throw::kNoMemory;

void throwingSink(const char *, const char *, int32_t, const char *, void *) {
  switch (gThrow) {
    case Throw::kNoMemory: throw std::bad_alloc();
    case Throw::kLength: throw std::length_error("too long");
    case Throw::kOther: throw std::runtime_error("anything");
  }
}

class ThrowingSink : public ::testing::Test {
 protected:
  void SetUp() override {
    gThrow = Throw::kNoMemory;
    tavro_test_set_diag(1);
    tavro_set_log_sink(&throwingSink, nullptr);
  }
  void TearDown() override {
    tavro_set_log_sink(nullptr, nullptr);
    tavro_test_set_diag(0);
  }
};

TEST_F(ThrowingSink, EveryLogCallReturnsTheFailureInItsBlock) {
  struct Kind {
    Throw thrown;
    int32_t code;
  };
  const Kind kinds[] = {{Throw::kNoMemory, TAVRO_E_NOMEM},
                        {Throw::kLength, TAVRO_E_ARG},
                        {Throw::kOther, TAVRO_E_TRANSPORT}};
  StatusBlock logged;
  TAVRO_SERVER_INITBLK(&logged);
  TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, 13300, &logged);
  // Each call writes one line and returns the block its own failure goes to.
  struct Call {
    const char *name;
    std::function<void(StatusBlock *)> run;
  };
  const Call calls[] = {
      {"LOGMSG", [](StatusBlock *b) { TAVRO_SERVER_LOGMSG("SVC_ST", "a line\n", b); }},
      {"LOGBLK", [&](StatusBlock *b) { TAVRO_SERVER_LOGBLK("SVC_ST", &logged, b); }},
      {"LOGBLK_EX",
       [&](StatusBlock *b) { TAVRO_SERVER_LOGBLK_EX("SVC_ST", &logged, " more", b); }},
      {"DIAG_LOG", [](StatusBlock *b) { TAVRO_DIAG_LOG("LOGIC", 7003, "a trace", b); }},
  };
  for (const Kind &k : kinds) {
    gThrow = k.thrown;
    for (const Call &c : calls) {
      StatusBlock b;
      TAVRO_SERVER_INITBLK(&b);
      c.run(&b);
      EXPECT_EQ(b.facility[0], TAVRO_FAC_LIB) << c.name;
      EXPECT_EQ(b.code[0], k.code) << c.name;
      EXPECT_EQ(tavro_GetLastErrorEx(nullptr, 0), k.code) << c.name;
    }
  }
}

TEST_F(ThrowingSink, CallsWithoutABlockReturn) {
  KernelDebugLog("a debug line %d\n", 1);
  EXPECT_EQ(tavro_GetLastErrorEx(nullptr, 0), TAVRO_E_NOMEM);
}

}  // namespace
