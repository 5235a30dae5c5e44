// Shared by the request list tests: tables on the heap, requests built
// with the library's builders, and every log line captured.
#ifndef TESTS_LISTS_LIST_FIXTURE_H
#define TESTS_LISTS_LIST_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/process.h"
#include "lists/list_alloc.h"
#include "lists/list_tables.h"
#include "lists/scan_list.h"
#include "lists/unsol_list.h"
#include "platform/tavro/tavro_build.h"
#include "platform/tavro/tavro_test.h"
#include "tests/support/addresses.h"
#include "tests/support/log_capture.h"

// A tag list for the builders: names right-padded with blanks to the
// longest one, one float value per tag unless a template is given.
struct Tags {
  // One text per tag, as given by the caller and not yet padded.
  std::vector<std::string> names;
  // Describes the layout of the values that go with the tags.
  std::vector<TavroTplItem> tpl;
  // Two words per tag, made up as 100 + i and 200 + i, so a mixed-up order shows.
  std::vector<uint32_t> pairs;
  std::vector<TavroDeadband> deadbands;
  // The padded names back to back, width bytes each. {"T1", "TAG10"} gives width 6 and a block of
  // 12 bytes: "T1" with three blanks and a zero, then "TAG10" and a zero.
  std::string block;
  // Length of the longest name plus its terminating zero; 0 without names.
  uint32_t width = 0;

  Tags() = default;
  explicit Tags(std::vector<std::string> n, std::vector<TavroTplItem> t = {})
      : names(std::move(n)), tpl(std::move(t)) {
    size_t longest = 0;
    for (auto &s : names) longest = std::max(longest, s.size());
    width = static_cast<uint32_t>(longest + 1);
    for (auto &s : names) {
      std::string slot = s;
      slot.resize(longest, ' ');
      block += slot;
      block.push_back('\0');
    }
    // The default is a structure with one member, a float array with as many elements as there are
    // names, so the template has two items however many tags there are.
    if (tpl.empty()) tpl = {{TAVRO_DT_STRUCT, 0, 1, 1},
                            {TAVRO_DT_FLOAT, 0, 4, static_cast<uint32_t>(names.size())}};
    for (size_t i = 0; i < names.size(); ++i) {
      pairs.push_back(100 + static_cast<uint32_t>(i));
      pairs.push_back(200 + static_cast<uint32_t>(i));
      deadbands.push_back({1, 0.5f + static_cast<float>(i)});
    }
  }
  // The result points into this object and owns nothing, so the Tags must outlive it and stay
  // unchanged while it is used. Without names it gets an empty text and width 0.
  TavroTagList list(bool withPairs = false) const {
    return TavroTagList{static_cast<int32_t>(names.size()), names.empty() ? "" : block.data(),
                        names.empty() ? 0 : width, tpl.data(),
                        withPairs ? pairs.data() : nullptr, deadbands.data()};
  }
};

// A request as a client sends it through the store service.
struct RequestSpec {
  int32_t listId = 7;
  int32_t frequency = 10;
  ServiceAddress source = MakeAddress("client1", "CLI");
  ServiceAddress replyTo = MakeAddress("client1", "CLI_RX");
  ServiceAddress declared = MakeAddress("client1", "CLI_UNS");
  // A nonzero value also makes toRequest send the tag pairs.
  uint32_t first = 0;
  Tags tags;
};

// Owns a built message.
struct Msg {
  char *p = nullptr;
  Msg() = default;
  explicit Msg(char *m) : p(m) {}
  Msg(Msg &&o) noexcept : p(o.p) { o.p = nullptr; }
  // Swapping hands the old message to the source object, whose destructor then frees it, so
  // neither message is lost or freed twice.
  Msg &operator=(Msg &&o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Msg() { TAVRO_SERVER_FREEMSG(p); }
  uint32_t size() const { return TAVRO_SERVER_MSGSIZE(p); }
};

// r.tags points into s.tags, so the spec has to live until the builder has run. The Build
// functions ensure this by calling the builder while they still hold the reference.
inline TavroRequest toRequest(const RequestSpec &s) {
  TavroRequest r{};
  r.addr.msg_src = s.source;
  r.addr.msg_dest = MakeAddress("dev1", "MYSVC_ST");
  r.addr.req_src = s.source;
  r.addr.rep_dest = s.replyTo;
  r.first = s.first;
  r.second = 1;
  r.list_id = s.listId;
  // Five bytes are the four letters and the terminating zero.
  std::memcpy(r.device, "DEV1", 5);
  r.fifth = 55;
  r.frequency = s.frequency;
  r.declared = s.declared;
  r.tags = s.tags.list(s.first != 0);
  return r;
}

inline Msg BuildGet(const RequestSpec &s) {
  TavroRequest r = toRequest(s);
  char *m = nullptr;
  StatusBlock blk;
  TAVRO_BLD_GETREQ(&r, &m, &blk);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. After a failure the Msg may hold null.
  EXPECT_LE(blk.code[0], 0) << "GET request not built";
  return Msg(m);
}

inline Msg BuildDecl(const RequestSpec &s) {
  TavroRequest r = toRequest(s);
  char *m = nullptr;
  StatusBlock blk;
  TAVRO_BLD_DECLREQ(&r, &m, &blk);
  EXPECT_LE(blk.code[0], 0) << "DECL request not built";
  return Msg(m);
}

inline Msg BuildCanc(const RequestSpec &s) {
  TavroRequest r = toRequest(s);
  char *m = nullptr;
  StatusBlock blk;
  TAVRO_BLD_CANCREQ(&r, &m, &blk);
  EXPECT_LE(blk.code[0], 0) << "CANC request not built";
  return Msg(m);
}

class ListTest : public ::testing::Test {
 protected:
  ScanListTable *scan = nullptr;
  ChangeFilterTable *filters = nullptr;
  UnsolListTable *unsol = nullptr;
  StoreListTable *storeList = nullptr;
  LogCapture log;
  ServiceAddress dlgp{}, store{};
  StatusBlock st{};

  void SetUp() override {
    // The settings must be in place before the two addresses are copied from gProcess.
    SetDefaultProcessSettings("MYSVC", "dev1");
    dlgp = gProcess.dlgpAddress;
    store = gProcess.storeAddress;
    // calloc leaves every flag and pointer zero, so each slot starts free and owns nothing.
    scan = static_cast<ScanListTable *>(std::calloc(1, sizeof *scan));
    filters = static_cast<ChangeFilterTable *>(std::calloc(1, sizeof *filters));
    unsol = static_cast<UnsolListTable *>(std::calloc(1, sizeof *unsol));
    storeList = static_cast<StoreListTable *>(std::calloc(1, sizeof *storeList));
    tavro_test_set_diag(1);
    // -1 turns the simulated allocation failures off.
    gListAllocFailAfter = -1;
    log.Clear();  // the lines of the test alone
  }

  void TearDown() override {
    gListAllocFailAfter = -1;
    tavro_test_set_diag(0);
    for (int i = 0; i < kListSlots; ++i) {
      // Only slots still in use have their request freed here, so a test that clears a flag by
      // hand must have dealt with the copy itself. Filters are cleared in every slot.
      if (scan->entries[i].inUse) std::free(scan->entries[i].requestCopy);
      clearChangeFilter(&filters->filters[i]);
    }
    std::free(scan);
    std::free(filters);
    std::free(unsol);
    std::free(storeList);
  }

  int32_t AddGet(const Msg &m, int32_t listId, int32_t frequency, int32_t fromScanner = 0) {
    // fromScanner is passed by address as a local copy, so a change made to it does not reach the
    // caller. The status of the call is left in st.
    return addScanListEntry(scan, filters, listId, frequency, &dlgp, &store, m.p, &fromScanner,
                            0, 0, nullptr, 0, &st);
  }

  // The diagnostic records, by message number.
  std::vector<LogLine> Diag() const {
    std::vector<LogLine> out;
    for (const LogLine &l : log.Lines())
      if (l.kind == "DIAG") out.push_back(l);
    return out;
  }
  std::vector<std::string> Debug() const { return log.Texts("MSG", "DEBUG"); }
};

#endif
