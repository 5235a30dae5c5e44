// sfctl against list files and a store queue made here with the writers
// the store process uses: what it prints, how it refuses bad input, and
// that it leaves every byte and time stamp of the directory as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lists/list_files.h"
#include "lists/list_tables.h"
#include "platform/sfqueue/sfqueue.h"
#include "platform/tavro/bytes.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"
#include "queues/stored_record.h"
#include "tests/support/addresses.h"
#include "tests/support/bin_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

char *BuildGet(int32_t listId) {
  const char names[] = "CNT.SEQ \0STR.TEXT\0";
  TavroTplItem tpl[] = {{TAVRO_DT_STRUCT, 0, 2, 1}, {TAVRO_DT_INT32, 0, 4, 1},
                        {TAVRO_DT_STRING, 0, 32, 1}};
  TavroRequest r;
  std::memset(&r, 0, sizeof r);
  r.addr.msg_src = r.addr.req_src = MakeAddress("NODE1", "CLI");
  r.addr.msg_dest = MakeAddress("NODE1", "MYSVC_ST");
  r.addr.rep_dest = MakeAddress("NODE1", "RX_A");
  r.second = 1;
  r.list_id = listId;
  r.frequency = 10;
  r.tags = {2, names, 9, tpl, nullptr, nullptr};
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_GETREQ(&r, &msg, &blk);
  return msg;
}

char *BuildShut() {
  TavroAddressing a;
  std::memset(&a, 0, sizeof a);
  a.msg_src = MakeAddress("NODE1", "CLI");
  a.msg_dest = MakeAddress("NODE1", "MYSVC_ST");
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_NOTIF(TAVRO_TT_SHUT, &a, nullptr, 0, &msg, &blk);
  return msg;
}

// Every entry below dir (and dir itself): kind, size, modification time
// and, for files, the bytes.
std::map<std::string, std::string> Snapshot(const std::string &dir) {
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path &p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += " " + ReadFile(p.string());
    out[p.string()] = v;
  };
  add(dir);
  for (const auto &e : fs::recursive_directory_iterator(dir)) add(e.path());
  return out;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

class SfctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sfctl_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data/";
    fs::create_directories(dir_);
    setenv("TAVRO_DATA_DIR", dir_.c_str(), 1);
    setenv("TAVRO_QUEUE_SYNC", "every", 1);
    setenv("TAVRO_QUEUE_SEGMENT_KB", "1", 1);  // a few records per segment
    setenv("TAVRO_QUEUE_MIN_FREE_MB", "0", 1);
    tavro::reload_settings();
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Outcome Sfctl(const std::vector<std::string> &args) {
    std::string out = root_ + "/out", err = root_ + "/err";
    Outcome r;
    ChildProcess sfctl;
    if (!sfctl.Start(ProgramPath("sfctl"), args, {}, out, err)) return r;
    r.status = sfctl.WaitExit(std::chrono::seconds(30));
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  // The lists of service MYSVC: scan entries in slots 0 and 2, the second a
  // polled declaration with a filter; one unsol entry; store entries in
  // slots 1 and 3, the second paused.
  void MakeLists() {
    auto scan = std::make_unique<ScanListTable>();
    auto filters = std::make_unique<ChangeFilterTable>();
    auto unsol = std::make_unique<UnsolListTable>();
    auto store = std::make_unique<StoreListTable>();
    char *get1 = BuildGet(1), *get4 = BuildGet(4);
    ScanListEntry &a = scan->entries[0];
    a.listId = 1;
    a.frequency = 10;
    a.replyDest = MakeAddress("NODE1", "RX_A");
    a.reqSource = MakeAddress("NODE1", "CLI");
    a.requestCopy = get1;
    a.requestSize = TAVRO_SERVER_MSGSIZE(get1);
    a.inUse = 1;
    ScanListEntry &b = scan->entries[2];
    b = a;
    b.listId = -4;
    b.frequency = -5;
    b.replyDest = MakeAddress("NODE2.plant", "RX_B");
    b.requestCopy = get4;
    b.requestSize = TAVRO_SERVER_MSGSIZE(get4);
    TavroDeadband bands[2] = {{1, 2.5f}, {0, 0.0f}};
    filters->filters[2].tagCount = 2;
    filters->filters[2].deadbands = bands;
    scan->count = 3;
    unsol->entries[0] = {3, MakeAddress("NODE1", "RX_A"), MakeAddress("NODE1", "CLI"), 1, 0};
    unsol->count = 1;
    for (int slot : {1, 3}) {
      StoreListEntry &e = store->entries[slot];
      e.msgDest = slot == 1 ? MakeAddress("NODE1", "RX_A") : MakeAddress("NODE2.plant", "RX_B");
      std::snprintf(e.FileName, sizeof e.FileName, "%sTAVRO_STORE_%s.%s", dir_.c_str(),
                    slot == 1 ? "NODE1" : "NODE2_plant", slot == 1 ? "RX_A" : "RX_B");
      e.existsInList = 1;
      e.maxPeriod = 72;
      e.isPaused = slot == 3;
    }
    store->count = 4;
    ServiceAddress dlgp = MakeAddress("NODE1", "MYSVC");
    StatusBlock blk;
    saveScanList(scan.get(), filters.get(), scanListFileName(&dlgp), &blk);
    EXPECT_LE(blk.code[0], 0);
    saveUnsolList(unsol.get(), unsolListFileName(&dlgp), &blk);
    EXPECT_LE(blk.code[0], 0);
    saveStoreList(store.get(), storeListFileName(&dlgp), &blk);
    EXPECT_LE(blk.code[0], 0);
    filters->filters[2].deadbands = nullptr;
    TAVRO_SERVER_FREEMSG(get1);
    TAVRO_SERVER_FREEMSG(get4);
  }

  // A queue of `records` records, store times 1000, 1001, ..., GET
  // requests and one SHUT notification; the first `removed` taken off.
  // Returns the store file name; *kept receives the records left.
  std::string MakeQueue(int records, int removed, std::vector<std::vector<char>> *kept) {
    std::string file = dir_ + "TAVRO_STORE_NODE1.RX_A";
    void *w = nullptr, *r = nullptr;
    EXPECT_EQ(sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter, &w), 0);
    EXPECT_EQ(sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader, &r), 0);
    std::unique_ptr<sfq::ISFQueueWriter> writer(static_cast<sfq::ISFQueueWriter *>(w));
    std::unique_ptr<sfq::ISFQueueReader> reader(static_cast<sfq::ISFQueueReader *>(r));
    const int32_t max = kMaxStoredMessageSize;
    EXPECT_EQ(writer->Initialize("TAVRO_STORE_NODE1.RX_A", file, max, max, 0, "", "", "", 0), 0);
    EXPECT_EQ(reader->Initialize("TAVRO_STORE_NODE1.RX_A", file, max, max, 0, "", "", "", 0), 0);
    for (int i = 0; i < records; ++i) {
      char *msg = i == 2 ? BuildShut() : BuildGet(i);
      uint32_t size = TAVRO_SERVER_MSGSIZE(msg);
      std::vector<char> rec(storedRecordLength(size));
      encodeStoredRecord(1000u + static_cast<uint32_t>(i), msg, size, rec.data());
      TAVRO_SERVER_FREEMSG(msg);
      EXPECT_EQ(writer->Append(rec.data(), static_cast<int32_t>(rec.size())), 0);
      if (i >= removed) kept->push_back(rec);
    }
    for (int i = 0; i < removed; ++i) {
      std::vector<char> buf(max);
      int32_t len = 0;
      EXPECT_EQ(reader->Read(max, buf.data(), &len), 0);
      EXPECT_EQ(reader->Remove(), 0);
    }
    return file;
  }

  std::string root_, dir_;
};

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(SfctlTest, ListsPrintEveryEntryAsTheFilesHoldThem) {
  MakeLists();
  auto before = Snapshot(dir_);
  Outcome r = Sfctl({"lists", "--data-dir", dir_, "--service", "mysvc"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want = {
      "scan list " + dir_ + "TAVRO_SCAN_LIST.MYSVC: signature=0x5A5AA5A6 revision=2 entries=2",
      "  slot=0 list_id=1 frequency=10 type=GET reply_dest=NODE1/RX_A req_source=NODE1/CLI",
      "  slot=1 list_id=-4 frequency=-5 type=UNSOL reply_dest=NODE2.plant/RX_B "
      "req_source=NODE1/CLI",
      "unsol list " + dir_ + "TAVRO_UNSOL_LIST.MYSVC: signature=0x5A5AA5A7 revision=1 entries=1",
      "  slot=0 list_id=3 declared=NODE1/RX_A req_source=NODE1/CLI collaborative=0",
      "store list " + dir_ + "TAVRO_STORE_LIST.MYSVC: signature=0x5A5AA5A8 revision=1 entries=2",
      "  slot=0 dest=NODE1/RX_A store_file=" + dir_ + "TAVRO_STORE_NODE1.RX_A paused=0",
      "  slot=1 dest=NODE2.plant/RX_B store_file=" + dir_ + "TAVRO_STORE_NODE2_plant.RX_B paused=1",
  };
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << "line " << i << ": " << lines[i];
  EXPECT_NE(lines[1].find(" filter_tags=0"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" filter_tags=2 deadbands=abs:2.5,none"), std::string::npos) << lines[2];

  // Without --service every service with a list file is printed; the
  // data directory defaults to the setting.
  Outcome all = Sfctl({"lists"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, r.out);
  EXPECT_EQ(Snapshot(dir_), before);
}

TEST_F(SfctlTest, QueuesAndPeekReadTheQueueFromItsHeadWithoutTouchingIt) {
  std::vector<std::vector<char>> kept;
  std::string file = MakeQueue(12, 2, &kept);  // many 1 KiB segments, the head moved
  int64_t bytes = 0;
  for (const auto &rec : kept) bytes += 12 + static_cast<int64_t>(rec.size());
  // A torn frame at the tail, as a killed writer leaves it: the queue
  // server's open would cut it off; sfctl must leave it.
  std::string newest;
  for (const auto &e : fs::directory_iterator(file))
    if (e.path().extension() == ".seg" && e.path().string() > newest) newest = e.path().string();
  {
    std::ofstream tail(newest, std::ios::app | std::ios::binary);
    tail.write("SFQR\x40\x00\x00\x00torn", 12);
  }
  std::ofstream(dir_ + "queue_status.json")
      << R"({"updated": 5, "queues": [{"name": "TAVRO_STORE_NODE1.RX_A", "reported": true, "state": 4}]})";
  auto before = Snapshot(dir_);

  Outcome q = Sfctl({"queues", "--data-dir", dir_});
  ASSERT_EQ(q.status, 0) << q.err;
  std::string want = "queue=TAVRO_STORE_NODE1.RX_A records=10 bytes=" + std::to_string(bytes) +
                     " oldest_age_s=";
  EXPECT_EQ(q.out.rfind(want, 0), 0u) << q.out;
  EXPECT_NE(q.out.find(" oldest=1970-01-01T00:16:42Z state=4 reported=yes "), std::string::npos)
      << q.out;
  EXPECT_EQ(q.out.find(" segments=1 "), std::string::npos) << "one segment: trailers untested";

  Outcome p = Sfctl({"peek", file, "--count", "3"});
  ASSERT_EQ(p.status, 0) << p.err;
  std::vector<std::string> lines = Lines(p.out);
  ASSERT_EQ(lines.size(), 4u) << p.out;
  EXPECT_EQ(lines[0], "queue " + file + ": records=10 bytes=" + std::to_string(bytes));
  for (size_t i = 0; i < 3; ++i) {
    const char *msg = kept[i].data() + 4;
    bool shut = i == 0;  // the third record appended, the first kept
    std::string line = "n=" + std::to_string(i + 1) + " stored=1970-01-01T00:16:" +
                       std::to_string(42 + i) + "Z store_time=" + std::to_string(1002 + i) +
                       " size=" + std::to_string(kept[i].size() - 4) +
                       (shut ? " msg_type=3(NOTIF) trans_type=7(SHUT)"
                             : " msg_type=1(REQ) trans_type=1(GET)") +
                       " trans=" + std::to_string(TAVRO_SERVER_TRANSNUM(msg));
    EXPECT_EQ(lines[i + 1], line);
  }
  Outcome every = Sfctl({"peek", file});
  EXPECT_EQ(Lines(every.out).size(), 11u) << every.out;  // the default count, 10, is all
  EXPECT_EQ(Snapshot(dir_), before);
}

TEST_F(SfctlTest, BadInputEndsWithOneClearLineAndStatusOne) {
  MakeLists();
  std::string junkDir = dir_ + "TAVRO_STORE_X.JUNK";
  fs::create_directories(junkDir);
  std::ofstream(junkDir + "/notes.txt") << "not a queue";
  std::ofstream(dir_ + "plain") << "x";
  // A store list whose second entry is cut short; a scan list of another
  // signature; an unsol list that claims more entries than a list holds.
  std::string store = ReadFile(dir_ + "TAVRO_STORE_LIST.MYSVC");
  std::ofstream(dir_ + "TAVRO_STORE_LIST.CUT") << store.substr(0, store.size() - 100);
  std::string scan = ReadFile(dir_ + "TAVRO_SCAN_LIST.MYSVC");
  scan[0] = 'X';
  std::ofstream(dir_ + "TAVRO_SCAN_LIST.SIG") << scan;
  std::string many(12, '\0');
  tavro::wr32(&many[8], 20000);
  std::ofstream(dir_ + "TAVRO_UNSOL_LIST.MANY") << many;
  auto before = Snapshot(dir_);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"lists", "--data-dir", root_ + "/none"}, "/none/: no such directory"},
      {{"lists", "--service", "cut"}, "TAVRO_STORE_LIST.CUT: entry 1 is cut short"},
      {{"lists", "--service", "sig"}, "TAVRO_SCAN_LIST.SIG: not a scan list file"},
      {{"lists", "--service", "many"}, "TAVRO_UNSOL_LIST.MANY: more entries than a list holds"},
      {{"lists", "--service", "a/b"}, "--service"},
      {{"peek", root_ + "/none"}, "not a store queue (no such directory)"},
      {{"peek", dir_ + "plain"}, "not a store queue"},
      {{"peek", junkDir}, "not a store queue (no head, no segments)"},
      {{"peek", junkDir, "--count", "0"}, "--count"},
      {{"queues"}, "TAVRO_STORE_X.JUNK: not a store queue"},
      {{"queues", "--store-dir", root_ + "/none"}, "no such directory"},
      {{"unknown"}, ""},
      {{}, ""},
  };
  for (const Case &c : cases) {
    Outcome r = Sfctl(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : "");
    EXPECT_EQ(r.status, 1) << what << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
  }
  EXPECT_EQ(Snapshot(dir_), before);
}

}  // namespace
