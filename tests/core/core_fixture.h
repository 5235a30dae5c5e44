// A Store Process core on the in-process transport: the store service
// MYSVC_ST registered on node NODE1, empty lists in a private data
// directory, every log line captured.
#ifndef TESTS_CORE_CORE_FIXTURE_H
#define TESTS_CORE_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/code_texts.h"
#include "core/dispatch.h"
#include "core/main_loop.h"
#include "base/process.h"
#include "lists/list_tables.h"
#include "lists/scan_list.h"
#include "lists/store_list.h"
#include "lists/unsol_list.h"
#include "platform/queue_summary/queue_summary.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro_build.h"
#include "platform/tavro/tavro_test.h"
#include "tests/support/addresses.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

// count int32 tags named T000001, T000002, ...
struct Tags {
  explicit Tags(int count) : tpl{{TAVRO_DT_STRUCT, 0, 1, static_cast<uint32_t>(count)},
                                  {TAVRO_DT_INT32, 0, 4, 1}} {
    for (int i = 0; i < count; ++i) {
      char n[16];
      std::snprintf(n, sizeof n, "T%06d", i + 1);
      names.append(n, width);
      deadbands.push_back({1, 0.5f});
      pairs.push_back(static_cast<uint32_t>(i));
      pairs.push_back(static_cast<uint32_t>(i + 100));
    }
  }
  TavroTagList List(bool withPairs, bool withDeadbands) const {
    TavroTagList t{};
    t.count = static_cast<int32_t>(deadbands.size());
    t.names = t.count ? names.data() : nullptr;
    t.name_width = width;
    t.data_tpl = tpl;
    t.pairs = withPairs ? pairs.data() : nullptr;
    t.deadbands = withDeadbands ? deadbands.data() : nullptr;
    return t;
  }
  TavroTplItem tpl[2];
  std::string names;
  uint32_t width = 8;
  std::vector<TavroDeadband> deadbands;
  std::vector<uint32_t> pairs;
};

inline const ServiceAddress kClient = MakeAddress("CLIENTNODE", "CLIENT");
inline const ServiceAddress kClientData = MakeAddress("CLIENTNODE", "CLIENTDATA");

struct RequestSpec {
  int32_t listId = 7;
  int32_t frequency = 10;
  int tags = 2;
  uint32_t first = 0;
  ServiceAddress source = kClient;
  ServiceAddress replyDest = kClient;
  ServiceAddress declared = kClientData;
};

inline TavroRequest MakeRequest(const RequestSpec &s, const Tags &tags, bool deadbands) {
  TavroRequest r{};
  r.addr.msg_src = s.source;
  r.addr.msg_dest = MakeAddress("NODE1", "MYSVC_ST");
  r.addr.req_src = s.source;
  r.addr.rep_dest = s.replyDest;
  r.first = s.first;
  r.second = 1;
  r.list_id = s.listId;
  std::strcpy(r.device, "DEV1");
  r.fifth = 0;
  r.frequency = s.frequency;
  r.declared = s.declared;
  r.tags = tags.List(s.first != 0, deadbands);
  return r;
}

// Built messages, freed with TAVRO_SERVER_FREEMSG; null on failure.
inline char *BuildGet(const RequestSpec &s) {
  Tags tags(s.tags);
  TavroRequest r = MakeRequest(s, tags, false);
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_GETREQ(&r, &msg, &blk);
  return tavro_failed(&blk) ? nullptr : msg;
}
inline char *BuildDecl(const RequestSpec &s) {
  Tags tags(s.tags);
  TavroRequest r = MakeRequest(s, tags, true);
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_DECLREQ(&r, &msg, &blk);
  return tavro_failed(&blk) ? nullptr : msg;
}
inline char *BuildCanc(const RequestSpec &s) {
  Tags tags(s.tags);
  TavroRequest r = MakeRequest(s, tags, false);
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_CANCREQ(&r, &msg, &blk);
  return tavro_failed(&blk) ? nullptr : msg;
}

// A message of header only: the given types, sent by kClient to the store.
// Dispatches one message outside the main loop's batches: what it changes
// takes effect at once (a list saved, a record appended on its own).
inline StoreOutcome DispatchAtOnce(char *message) {
  Batch batch = Batch::AtOnce();
  return DispatchMessage(message, batch);
}

inline std::vector<char> HeaderOnly(uint32_t msgType, uint32_t transType) {
  std::vector<char> m(TAVRO_HDR_SIZE, 0);
  auto put32 = [&](uint32_t off, uint32_t v) { std::memcpy(m.data() + off, &v, 4); };
  uint16_t sig = TAVRO_MSG_SIG;
  std::memcpy(m.data(), &sig, 2);
  put32(TAVRO_OFF_SIZE, TAVRO_HDR_SIZE);
  put32(TAVRO_OFF_TRANSNUM, 1234);
  put32(TAVRO_OFF_PRIORITY, 5);
  std::memcpy(m.data() + TAVRO_OFF_REQSRC, &kClient, sizeof kClient);
  // GET and UNS replies come from the gateway, on the store's node, as in
  // a running system; the rest from the client.
  bool fromGateway = msgType == TAVRO_MT_REPLY && (transType == TAVRO_TT_GET || transType == TAVRO_TT_UNS);
  ServiceAddress gateway = MakeAddress("NODE1", "MYSVC");
  std::memcpy(m.data() + TAVRO_OFF_MSGSRC, fromGateway ? &gateway : &kClient, sizeof kClient);
  ServiceAddress store = MakeAddress("NODE1", "MYSVC_ST");
  std::memcpy(m.data() + TAVRO_OFF_MSGDEST, &store, sizeof store);
  put32(TAVRO_OFF_TRANSTYPE, transType);
  put32(TAVRO_OFF_MSGTYPE, msgType);
  put32(TAVRO_OFF_TPLSIZE, 0);
  return m;
}

// A start time (whole seconds) for the controllable clock. Transaction
// numbers never go back and compare modulo 2^32, so each test's time lies
// ahead of the last number given out and of every earlier test's time.
inline uint64_t TestClockBase() {
  static uint64_t next = 0;
  if (next == 0) {
    uint64_t real = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
    uint32_t last = TAVRO_SERVER_GENERATE_TRANSNUM();
    uint64_t t = ((real >> 32) + 1) << 32 | static_cast<uint32_t>(last + 1000000u);
    next = t - t % 1000 + 1000;
  }
  uint64_t base = next;
  next += 3600000ull;
  return base;
}

// Frees what the scan list holds and empties it (clearScanList only marks
// the slots free, as start-up wants).
inline void EmptyScanList() {
  for (int32_t i = 0; i < kListSlots; ++i) {
    std::free(gScanList.entries[i].requestCopy);
    gScanList.entries[i].requestCopy = nullptr;
    clearChangeFilter(&gChangeFilters.filters[i]);
  }
  clearScanList(&gScanList, &gChangeFilters);
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Made());
    dataDir_ = tmp_.Slash();
    env_.Set("TAVRO_DATA_DIR", dataDir_);
    env_.Set("TAVRO_NODE", "NODE1");
    env_.Set("TAVRO_COLLAB_FILE", dataDir_ + "collaborative.conf");
    RegisterStoreProcessCodeTexts();  // as start-up does: the lines checked carry the texts
    tavro_test_use_loopback();
    tavro_test_set_diag(1);
    SetDefaultProcessSettings("MYSVC", "NODE1");
    ResetMainLoopState();
    StatusBlock blk;
    TAVRO_SERVER_INIT(4, gProcess.storeService, &gProcess.storeAddress, &blk);
    ASSERT_LE(blk.code[0], 0) << "registration failed";
    EmptyScanList();
    clearUnsolList(&gUnsolList);
    clearStoreList(&gStoreList);
    log_.Clear();  // the lines of the test alone
  }

  void TearDown() override {
    // The status writer reads the environment in its own thread: it stops
    // before the environment comes back.
    QueueSummaryShutdown();
    StatusBlock blk;
    TAVRO_SERVER_EXIT(&blk);
    tavro_test_reset_loopback();
    tavro_test_set_clock_ms(0);
    tavro_test_set_diag(0);
    gStopSignal = 0;
    EmptyScanList();
  }

  // The messages the store sent to unregistered services, oldest first.
  std::vector<std::vector<char>> TakeSent() {
    std::vector<std::vector<char>> out;
    for (int i = 0; i < 100; ++i) {
      char *m = nullptr;
      int32_t n = tavro_test_take_sent(&m);
      if (n <= 0) break;
      out.emplace_back(m, m + n);
      std::free(m);
    }
    return out;
  }

  int32_t ScanEntries() {
    int32_t n = 0;
    for (int32_t i = 0; i < kListSlots; ++i) n += gScanList.entries[i].inUse == 1;
    return n;
  }
  int32_t UnsolEntries() {
    int32_t n = 0;
    for (int32_t i = 0; i < kListSlots; ++i) n += gUnsolList.entries[i].inUse == 1;
    return n;
  }

  TempDir tmp_{"core_test"};
  ScopedEnv env_;
  std::string dataDir_;
  LogCapture log_;
};

#endif
