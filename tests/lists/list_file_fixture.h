// Shared by the list file tests: a scratch data directory per test, the
// log lines the library writes, little-endian byte writers for files built
// by hand, and a GET request as a client sends it.
#ifndef TESTS_LISTS_LIST_FILE_FIXTURE_H
#define TESTS_LISTS_LIST_FILE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro_build.h"
#include "platform/tavro/tavro_test.h"
#include "tests/support/addresses.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace listtest {

// A short scratch directory (lock names may hold a whole path of at most
// 31 characters: always in /tmp, whatever TMPDIR says; and no dot, which
// would start a lock name) used as the data directory.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.Made());
    dir = tmp.Slash();
    env.Set("TAVRO_DATA_DIR", dir);
    env.Unset("TAVRO_RUN_DIR");
    SetDefaultProcessSettings("MYSVC", "node1");
    tavro_test_set_diag(1);  // the diagnostic lines are checked
    log.Clear();             // the lines of the test alone
  }
  void TearDown() override {
    tavro_test_set_diag(0);
  }
  std::string path(const std::string &name) const { return dir + name; }
  TempDir tmp{"lf_", "/tmp"};
  ScopedEnv env;
  std::string dir;
  LogCapture log;
};

class Bytes {
 public:
  Bytes &u32(uint32_t v) {
    for (int i = 0; i < 4; i++) b_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  Bytes &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Bytes &u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  Bytes &f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(bits);
  }
  // A char[width] field: the text, then zeros.
  Bytes &text(const std::string &s, size_t width) {
    std::string f = s.substr(0, width);
    f.resize(width, '\0');
    b_ += f;
    return *this;
  }
  Bytes &raw(const std::string &s) {
    b_ += s;
    return *this;
  }
  const std::string &str() const { return b_; }

 private:
  std::string b_;
};

// A GET request of `tags` tags (int32 and float members alternating), as
// a client would send it, in a string.
inline std::string getRequest(int32_t listId, int32_t tags) {
  std::vector<TavroTplItem> tpl;
  tpl.push_back(TavroTplItem{TAVRO_DT_STRUCT, 0, static_cast<uint32_t>(tags), 1});
  for (int32_t i = 0; i < tags; i++)
    tpl.push_back(TavroTplItem{static_cast<uint16_t>(i % 2 ? TAVRO_DT_FLOAT : TAVRO_DT_INT32), 0,
                               4, 1});
  std::string names;
  for (int32_t i = 0; i < tags; i++) names += "TAG" + std::to_string(i % 10) + '\0';
  TavroRequest r{};
  r.addr.msg_src = MakeAddress("client1", "CLI");
  r.addr.msg_dest = MakeAddress("node1", "MYSVC_ST");
  r.addr.req_src = MakeAddress("client1", "CLI");
  r.addr.rep_dest = MakeAddress("client1", "CLI");
  r.list_id = listId;
  std::snprintf(r.device, sizeof r.device, "DEV");
  r.frequency = 10;
  r.tags.count = tags;
  r.tags.names = names.data();
  r.tags.name_width = 5;
  r.tags.data_tpl = tpl.data();
  char *msg = nullptr;
  StatusBlock st;
  TAVRO_BLD_GETREQ(&r, &msg, &st);
  EXPECT_TRUE(msg != nullptr && st.code[0] <= 0) << "GET request not built";
  if (msg == nullptr) return std::string();
  std::string out(msg, TAVRO_SERVER_MSGSIZE(msg));
  TAVRO_SERVER_FREEMSG(msg);
  return out;
}

// A store list record as a save writes it: the destination, its
// reserved word (to tell the records apart) and its pause flag.
inline std::string storeRecord(const std::string &node, const std::string &service,
                               int32_t reservedWord, int32_t isPaused) {
  Bytes b;
  b.text("", 1040).text(node, 32).text(service, 32);
  b.i32(1).i32(1).i32(1).i32(1).i32(0).i32(-1).i32(-1);
  b.i32(reservedWord).u32(0).u32(0).i32(isPaused).i32(0);
  return b.str();
}

inline std::string storeList(const std::vector<std::string> &records) {
  uint32_t count = static_cast<uint32_t>(records.size());
  std::string out = Bytes().u32(0x5A5AA5A8u).u32(1).u32(count).str();
  for (const std::string &r : records) out += r;
  return out;
}

}  // namespace listtest

#endif
