// sfctl against list files and a store queue made here with the writers
// the store process uses: what it prints, in words and in JSON, how it
// refuses bad input and damaged files, and that it leaves every byte and
// time stamp of the directory as it was.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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
#include "tests/support/ports.h"
#include "tests/support/reply_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace fs = std::filesystem;

namespace {

// Builds a GET request for two tags, an int32 and a 32-byte string. The builder allocates the
// message, so the caller has to release it with TAVRO_SERVER_FREEMSG, directly or through Taken.
char *BuildGet(int32_t listId) {
  // Each name fills 8 characters and a NUL, which makes the 9 given in r.tags; "CNT.SEQ" has 7
  // letters and is padded with a blank. A name added here must keep that width, and the 2 in
  // r.tags must follow the number of names.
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

// A notification without data, used as the one kind of record in the queues that is neither a
// request nor a reply. The caller frees it, as with BuildGet.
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
  // Keyed by path, so two snapshots compare equal whatever order the directory is walked in, while
  // an added or removed entry changes the set of keys. Access times are left out, because reading
  // a file may move them.
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path &p) {
    // lstat describes a symbolic link itself and not its target, so replacing a file by a link to
    // an equal one shows up in the mode.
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

// What one run of sfctl left. The status stays -1 when the program could not be started, so that
// case cannot pass for the 0 or 1 the tests expect.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Gives each test a folder of its own with a data directory inside, fills it through MakeLists,
// MakeQueue or QueueOf, and runs the real program on it through Sfctl. The usual order is to fill
// the directory, take a Snapshot, run the commands and compare a second Snapshot with the first.
class SfctlTest : public ::testing::Test {
 protected:
  // A test may start again with TearDown and SetUp: a new folder each time.
  void SetUp() override {
    // emplace destroys a TempDir still held, and with it the old folder, before it makes the new
    // one.
    tmp_.emplace("sfctl_test");
    ASSERT_TRUE(tmp_->Made());
    root_ = tmp_->Path();
    dir_ = root_ + "/data/";
    fs::create_directories(dir_);
    // Commands run without --data-dir find the directory through this setting, so the settings
    // have to be in place before anything is run.
    env_.Set("TAVRO_DATA_DIR", dir_);
    env_.Set("TAVRO_QUEUE_SYNC", "every");
    env_.Set("TAVRO_QUEUE_SEGMENT_KB", "1");  // a few records per segment
    env_.Set("TAVRO_QUEUE_MIN_FREE_MB", "0");
  }

  // Also runs when SetUp stopped at its assertion, and once more after a test has called it by
  // hand; resetting an empty optional does nothing.
  void TearDown() override {
    tmp_.reset();
    env_.Restore();
  }

  // Runs sfctl to its end and returns its status and both outputs. The texts are copied into the
  // Outcome, so an earlier result stays usable after the next run has written to the same two
  // files.
  Outcome Sfctl(const std::vector<std::string> &args) {
    // The captured output lies beside the data directory and not in it; inside, each run would
    // change the Snapshot of dir_.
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
    // The scan entries hold bare pointers to these messages, so both must live until saveScanList
    // has returned.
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
    // Takes over the request source and the in-use mark from the first entry. The copy also brings
    // a's message pointer and size, which is why both are set again for get4 below.
    b = a;
    // The negative list id and frequency are what make this a declaration: the tests expect it
    // printed as type=UNSOL, while entry a, with 1 and 10, is printed as type=GET.
    b.listId = -4;
    b.frequency = -5;
    b.replyDest = MakeAddress("NODE2.plant", "RX_B");
    b.requestCopy = get4;
    b.requestSize = TAVRO_SERVER_MSGSIZE(get4);
    // One deadband for each of the two tags of the request: {1, 2.5} is expected back as "abs:2.5"
    // and {0, 0} as "none".
    TavroDeadband bands[2] = {{1, 2.5f}, {0, 0.0f}};
    // Filters are matched to scan entries by index, so this one belongs to scan->entries[2].
    filters->filters[2].tagCount = 2;
    filters->filters[2].deadbands = bands;
    // The count reaches one past the last slot used, gaps included: slots 0 and 2 give 3. The
    // saved file closes the gap, so the tests expect two entries, with slot 2 listed as slot=1.
    // The store table does the same with slots 1 and 3 and a count of 4.
    scan->count = 3;
    unsol->entries[0] = {3, MakeAddress("NODE1", "RX_A"), MakeAddress("NODE1", "CLI"), 1, 0};
    unsol->count = 1;
    for (int slot : {1, 3}) {
      StoreListEntry &e = store->entries[slot];
      e.msgDest = slot == 1 ? MakeAddress("NODE1", "RX_A") : MakeAddress("NODE2.plant", "RX_B");
      // The dot in the node name becomes an underscore in the file name only: the destination
      // stays NODE2.plant while the file is TAVRO_STORE_NODE2_plant.RX_B. For slot 1 the path is
      // the one MakeQueue uses.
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
    // A code of zero or below counts as saved; a positive one fails the test here and not later in
    // what sfctl prints.
    EXPECT_LE(blk.code[0], 0);
    saveUnsolList(unsol.get(), unsolListFileName(&dlgp), &blk);
    EXPECT_LE(blk.code[0], 0);
    saveStoreList(store.get(), storeListFileName(&dlgp), &blk);
    EXPECT_LE(blk.code[0], 0);
    // bands is a local array that goes away before the table does, so the table must not keep
    // pointing at it.
    filters->filters[2].deadbands = nullptr;
    TAVRO_SERVER_FREEMSG(get1);
    TAVRO_SERVER_FREEMSG(get4);
  }

  // A queue of `records` records, store times 1000, 1001, ..., GET
  // requests and one SHUT notification; the first `removed` taken off.
  // Returns the store file name; *kept receives the records left.
  std::string MakeQueue(int records, int removed, std::vector<std::vector<char>> *kept) {
    // The same path as the first store entry of MakeLists, so a test that calls both has a list
    // and a queue that belong together.
    std::string file = dir_ + "TAVRO_STORE_NODE1.RX_A";
    void *w = nullptr, *r = nullptr;
    EXPECT_EQ(sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter, &w), 0);
    EXPECT_EQ(sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader, &r), 0);
    // Owned from here on, so writer and reader are both gone when the method returns, before a
    // test takes its Snapshot or starts sfctl.
    std::unique_ptr<sfq::ISFQueueWriter> writer(static_cast<sfq::ISFQueueWriter *>(w));
    std::unique_ptr<sfq::ISFQueueReader> reader(static_cast<sfq::ISFQueueReader *>(r));
    const int32_t max = kMaxStoredMessageSize;
    EXPECT_EQ(writer->Initialize("TAVRO_STORE_NODE1.RX_A", file, max, max, 0, "", "", "", 0), 0);
    EXPECT_EQ(reader->Initialize("TAVRO_STORE_NODE1.RX_A", file, max, max, 0, "", "", "", 0), 0);
    for (int i = 0; i < records; ++i) {
      // The SHUT is always the third record, store time 1002. With two records removed it is the
      // first one left, with one removed the second; the tests for peek count on that.
      char *msg = i == 2 ? BuildShut() : BuildGet(i);
      uint32_t size = TAVRO_SERVER_MSGSIZE(msg);
      std::vector<char> rec(storedRecordLength(size));
      // The encoded record is the store time in 4 bytes followed by the message, which is why
      // tests reach the message at data() + 4 and its size as size() - 4. The bytes are in rec
      // afterwards, so the message can be freed at once.
      encodeStoredRecord(1000u + static_cast<uint32_t>(i), msg, size, rec.data());
      TAVRO_SERVER_FREEMSG(msg);
      EXPECT_EQ(writer->Append(rec.data(), static_cast<int32_t>(rec.size())), 0);
      if (i >= removed) kept->push_back(rec);
    }
    for (int i = 0; i < removed; ++i) {
      std::vector<char> buf(max);
      int32_t len = 0;
      // Read hands out the record at the head and Remove then takes it off, so the two go in
      // pairs; the buffer has the largest size allowed, so any record fits.
      EXPECT_EQ(reader->Read(max, buf.data(), &len), 0);
      EXPECT_EQ(reader->Remove(), 0);
    }
    return file;
  }

  // A queue named `name` in the data directory holding these messages, store
  // times 2000, 2001, ...
  std::string QueueOf(const std::string &name, const std::vector<std::string> &messages) {
    // Unlike MakeQueue this takes finished bytes and does not look into them, so a test can store
    // a message whose own header is wrong. Nothing is removed: message i has store time 2000 + i.
    std::string file = dir_ + name;
    void *w = nullptr;
    EXPECT_EQ(sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter, &w), 0);
    std::unique_ptr<sfq::ISFQueueWriter> writer(static_cast<sfq::ISFQueueWriter *>(w));
    const int32_t max = kMaxStoredMessageSize;
    EXPECT_EQ(writer->Initialize(name, file, max, max, 0, "", "", "", 0), 0);
    for (size_t i = 0; i < messages.size(); ++i) {
      std::vector<char> rec(storedRecordLength(static_cast<uint32_t>(messages[i].size())));
      encodeStoredRecord(2000u + static_cast<uint32_t>(i), messages[i].data(),
                         static_cast<uint32_t>(messages[i].size()), rec.data());
      EXPECT_EQ(writer->Append(rec.data(), static_cast<int32_t>(rec.size())), 0);
    }
    return file;
  }

  // Optional so that a test can drop the folder and make another within one run.
  std::optional<TempDir> tmp_;
  ScopedEnv env_;
  // root_ has no trailing slash and dir_ has one, so file names are appended straight to dir_ but
  // need a "/" after root_.
  std::string root_, dir_;
};

// A built message as bytes, freed.
std::string Taken(char *msg) {
  // The length comes from the message's own header, so it has to be read, and the bytes copied,
  // before the message is freed.
  std::string out(msg, TAVRO_SERVER_MSGSIZE(msg));
  TAVRO_SERVER_FREEMSG(msg);
  return out;
}

// A final newline adds no empty line and an empty text gives no lines, so size() is the number of
// lines printed: "a\nb\n" gives 2.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs the lists command twice, once with directory and service named and once with neither, and
// expects the same text. The service is given in lower case although the files end in MYSVC, so
// the name must be matched without regard to case.
TEST_F(SfctlTest, ListsPrintEveryEntryAsTheFilesHoldThem) {
  MakeLists();
  auto before = Snapshot(dir_);
  Outcome r = Sfctl({"lists", "--data-dir", dir_, "--service", "mysvc"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the beginning of each line is listed; the fields that follow are looked for separately.
  // Slots are positions in the file and not in the tables MakeLists filled.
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
  // rfind with position 0 can match at the very start only, so this asks whether the line begins
  // with want[i]. The size check above must come first, as it keeps lines[i] in range.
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

// Builds a queue whose head has moved and whose tail is torn, then checks that queues and peek
// count the ten whole records and leave the torn bytes in place.
TEST_F(SfctlTest, QueuesAndPeekReadTheQueueFromItsHeadWithoutTouchingIt) {
  std::vector<std::vector<char>> kept;
  std::string file = MakeQueue(12, 2, &kept);  // many 1 KiB segments, the head moved
  int64_t bytes = 0;
  // The expected size adds 12 bytes of frame header to each stored record; the torn bytes written
  // below are not part of it.
  for (const auto &rec : kept) bytes += 12 + static_cast<int64_t>(rec.size());
  // A torn frame at the tail, as a killed writer leaves it: the queue
  // server's open would cut it off; sfctl must leave it.
  std::string newest;
  // Segment names sort by age, so the greatest name is the newest segment, the one a writer would
  // still append to.
  for (const auto &e : fs::directory_iterator(file))
    if (e.path().extension() == ".seg" && e.path().string() > newest) newest = e.path().string();
  {
    std::ofstream tail(newest, std::ios::app | std::ios::binary);
    // The length is given because the text holds NUL bytes, at which a plain string write would
    // stop.
    tail.write("SFQR\x40\x00\x00\x00torn", 12);
  }
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the Snapshot is taken.
  std::ofstream(dir_ + "queue_status.json")
      << R"({"updated": 5, "queues": [{"name": "TAVRO_STORE_NODE1.RX_A", "reported": true, "state": 4}]})";
  auto before = Snapshot(dir_);

  Outcome q = Sfctl({"queues", "--data-dir", dir_});
  ASSERT_EQ(q.status, 0) << q.err;
  std::string want = "queue=TAVRO_STORE_NODE1.RX_A records=10 bytes=" + std::to_string(bytes) +
                     " oldest_age_s=";
  // Compared up to the age only, since that figure depends on the clock.
  EXPECT_EQ(q.out.rfind(want, 0), 0u) << q.out;
  // The first two records are gone, so the oldest has store time 1002: 16 minutes and 42 seconds
  // after the epoch.
  EXPECT_NE(q.out.find(" oldest=1970-01-01T00:16:42Z state=4 reported=yes "), std::string::npos)
      << q.out;
  EXPECT_EQ(q.out.find(" segments=1 "), std::string::npos) << "one segment: trailers untested";

  Outcome p = Sfctl({"peek", file, "--count", "3"});
  ASSERT_EQ(p.status, 0) << p.err;
  std::vector<std::string> lines = Lines(p.out);
  // One heading and the three records asked for.
  ASSERT_EQ(lines.size(), 4u) << p.out;
  EXPECT_EQ(lines[0], "queue " + file + ": records=10 bytes=" + std::to_string(bytes));
  for (size_t i = 0; i < 3; ++i) {
    const char *msg = kept[i].data() + 4;
    bool shut = i == 0;  // the third record appended, the first kept
    // Seconds run from 42 to 44 here, so no carry into the minutes is needed; a much longer
    // stretch would need one. The transaction number is read back from the message and not written
    // out as a constant.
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

// Puts one damaged or foreign file of each kind into the directory and expects every command line
// in the table to end with status 1 and its own message, with nothing changed on disk.
TEST_F(SfctlTest, BadInputEndsWithOneClearLineAndStatusOne) {
  MakeLists();
  // A directory named like a queue but without a queue's files. It also makes the plain queues
  // command in the table fail, which walks the whole store directory.
  std::string junkDir = dir_ + "TAVRO_STORE_X.JUNK";
  fs::create_directories(junkDir);
  std::ofstream(junkDir + "/notes.txt") << "not a queue";
  std::ofstream(dir_ + "plain") << "x";
  // A store list whose second entry is cut short; a scan list of another
  // signature; an unsol list that claims more entries than a list holds.
  std::string store = ReadFile(dir_ + "TAVRO_STORE_LIST.MYSVC");
  // Taking 100 bytes off the end leaves the first entry whole and shortens the second, which the
  // message counts from zero as entry 1.
  std::ofstream(dir_ + "TAVRO_STORE_LIST.CUT") << store.substr(0, store.size() - 100);
  std::string scan = ReadFile(dir_ + "TAVRO_SCAN_LIST.MYSVC");
  // The signature stands at the start of the file, so one changed byte is enough.
  scan[0] = 'X';
  std::ofstream(dir_ + "TAVRO_SCAN_LIST.SIG") << scan;
  // Just a 12-byte header with the entry count at offset 8. No entries follow, and the expected
  // message is about the count, so the count has to be judged before entries are read.
  std::string many(12, '\0');
  tavro::wr32(&many[8], 20000);
  std::ofstream(dir_ + "TAVRO_UNSOL_LIST.MANY") << many;
  auto before = Snapshot(dir_);

  // The damaged lists share a directory, so each case names its service to keep the others out of
  // its result.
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

// Parses without exceptions: a text that is not JSON gives a discarded value, reported as a test
// failure together with the output, where a throw would end the test without showing it.
nlohmann::json Json(const Outcome &r) {
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON:\n" << r.out;
  return j;
}

// The segment files of a queue, oldest first.
std::vector<std::string> Segments(const std::string &queue) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(queue))
    if (e.path().extension() == ".seg") out.push_back(e.path().string());
  // Directory order is unspecified. After the sort front() is the oldest segment and back() the
  // newest, which the damage cases rely on.
  std::sort(out.begin(), out.end());
  return out;
}

// Compares the JSON form of lists, queues and peek with the same fixtures, including how a missing
// value looks: a scan entry without a filter has no deadbands key, while a state nobody has
// reported is null.
TEST_F(SfctlTest, JsonHoldsWhatTheLinesSay) {
  MakeLists();
  // A destination name that is not UTF-8, as a damaged or hostile file may
  // hold: the document must still parse.
  {
    std::string store = ReadFile(dir_ + "TAVRO_STORE_LIST.MYSVC");
    // The header takes 12 bytes and the first entry has 1040 bytes before its destination, so this
    // replaces the N of NODE1. The rest of the name has to come through unchanged.
    store[12 + 1040] = '\xff';
    std::ofstream(dir_ + "TAVRO_STORE_LIST.MYSVC", std::ios::binary | std::ios::trunc) << store;
  }
  std::vector<std::vector<char>> kept;
  // Store times 1001 to 1004 remain. The oldest is therefore 00:16:41, and the second record shown
  // by peek is the SHUT.
  std::string file = MakeQueue(5, 1, &kept);
  auto before = Snapshot(dir_);

  Outcome l = Sfctl({"lists", "--json"});
  ASSERT_EQ(l.status, 0) << l.err;
  nlohmann::json lists = Json(l);
  ASSERT_EQ(lists["services"].size(), 1u) << l.out;
  // A reference into lists, which has to outlive it. The files are expected in the order scan,
  // unsol, store.
  const nlohmann::json &files = lists["services"][0]["files"];
  EXPECT_EQ(lists["services"][0]["service"], "MYSVC");
  ASSERT_EQ(files.size(), 3u);
  const nlohmann::json &scan = files[0];
  EXPECT_EQ(scan["kind"], "scan");
  EXPECT_EQ(scan["signature"], 0x5A5AA5A6u);
  EXPECT_EQ(scan["revision"], 2);
  ASSERT_EQ(scan["entries"].size(), 2u);
  EXPECT_EQ(scan["entries"][1]["list_id"], -4);
  EXPECT_EQ(scan["entries"][1]["type"], "UNSOL");
  EXPECT_EQ(scan["entries"][1]["reply_dest"]["node"], "NODE2.plant");
  EXPECT_EQ(scan["entries"][1]["reply_dest"]["service"], "RX_B");
  // A braced list of plain values becomes a JSON array, here and in the {0, 0} of the expiration;
  // pairs that begin with a text would become an object.
  EXPECT_EQ(scan["entries"][1]["deadbands"], nlohmann::json({"abs:2.5", "none"}));
  EXPECT_FALSE(scan["entries"][0].contains("deadbands"));
  EXPECT_EQ(files[1]["entries"][0]["declared"]["service"], "RX_A");
  const nlohmann::json &store = files[2]["entries"];
  ASSERT_EQ(store.size(), 2u);
  // The replacement character is three bytes in UTF-8. The last escape ends before the O because O
  // is no hex digit; a letter from A to F there would be read as part of it.
  EXPECT_EQ(store[0]["dest"]["node"], "\xef\xbf\xbdODE1");  // U+FFFD for the byte
  EXPECT_EQ(store[1]["paused"], 1);
  EXPECT_EQ(store[1]["max_period"], 72);
  EXPECT_EQ(store[1]["expiration"], nlohmann::json({0, 0}));
  EXPECT_FALSE(files[2].contains("error"));

  Outcome q = Sfctl({"queues", "--json"});
  ASSERT_EQ(q.status, 0) << q.err;
  nlohmann::json queues = Json(q);
  ASSERT_EQ(queues["queues"].size(), 1u) << q.out;
  const nlohmann::json &one = queues["queues"][0];
  EXPECT_EQ(one["queue"], "TAVRO_STORE_NODE1.RX_A");
  EXPECT_EQ(one["records"], 4);
  EXPECT_EQ(one["oldest"], "1970-01-01T00:16:41Z");
  EXPECT_TRUE(one["state"].is_null()) << "no queue status file: the state is unknown";
  EXPECT_TRUE(one["reported"].is_null());
  EXPECT_EQ(one["damaged"], 0);

  Outcome p = Sfctl({"peek", file, "--count", "2", "--json"});
  ASSERT_EQ(p.status, 0) << p.err;
  nlohmann::json peek = Json(p);
  EXPECT_EQ(peek["records"], 4);
  ASSERT_EQ(peek["shown"].size(), 2u);
  EXPECT_EQ(peek["shown"][0]["store_time"], 1001);
  EXPECT_EQ(peek["shown"][0]["msg_type_name"], "REQ");
  EXPECT_EQ(peek["shown"][1]["trans_type"], 7);
  EXPECT_EQ(peek["shown"][1]["trans_type_name"], "SHUT");
  EXPECT_EQ(peek["shown"][1]["size"], kept[1].size() - 4);
  EXPECT_EQ(Snapshot(dir_), before);
}

// Damages a fresh queue in four ways and expects peek and export to show the records that still
// read, report the damage and end with status 1. The queues and status commands are held to
// queuesSeeIt instead, as they do not check each record of an older segment.
TEST_F(SfctlTest, ADamagedQueueIsShownAsFarAsItReadsAndEndsWithStatusOne) {
  struct Case {
    const char *name;
    std::function<void(const std::vector<std::string> &segments)> damage;
    bool queuesSeeIt;  // an older segment's trailer still counts its records
    std::string err;
  } cases[] = {
      {"a segment's header overwritten",
       [](const std::vector<std::string> &s) {
         // Opening for both reading and writing keeps the rest of the file; an output stream alone
         // would truncate it. The write starts at offset 0, on the header.
         std::fstream f(s[1], std::ios::in | std::ios::out | std::ios::binary);
         f.write("XXXXXXXX", 8);
       },
       true, "1 segment(s) cannot be read"},
      {"a segment cut to less than its header",
       [](const std::vector<std::string> &s) { fs::resize_file(s[1], 10); }, true,
       "1 segment(s) cannot be read"},
      {"a record's bytes changed in an older segment",
       [](const std::vector<std::string> &s) {
         std::fstream f(s[0], std::ios::in | std::ios::out | std::ios::binary);
         // Past the 16-byte segment header and the 12-byte frame header, then 100 bytes into the
         // first record: offset 128. The length of the record stays as it was, so only its check
         // can tell.
         f.seekp(16 + 12 + 100);
         f.write("\x5a\xa5", 2);
       },
       false, "damaged stretches not shown"},
      // The newest segment has no trailer: its records are counted by a
      // walk, which stops at the damage; what follows is not a frame being
      // appended, so it is reported.
      {"a record's bytes changed in the newest segment",
       [](const std::vector<std::string> &s) {
         std::fstream f(s.back(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(16 + 12 + 100);
         f.write("\x5a\xa5", 2);
       },
       true, "bytes after the last record that checks are damaged"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an undamaged queue, so the fixture is taken down and set up again by hand;
    // the last set is removed by the usual TearDown.
    TearDown();
    SetUp();
    std::vector<std::vector<char>> kept;
    constexpr int kRecords = 30;  // segments are 4 KiB at least: several of them
    std::string file = MakeQueue(kRecords, 0, &kept);
    std::vector<std::string> segments = Segments(file);
    // At least three, so that s[1] is neither the oldest nor the newest segment and the cases stay
    // distinct.
    ASSERT_GE(segments.size(), 3u);
    c.damage(segments);
    // Taken after the damage, so a command that repaired the queue would fail the comparison at
    // the end.
    auto before = Snapshot(dir_);

    // The limit is above the 30 records stored, so a record missing from the output is missing
    // because of the damage.
    Outcome p = Sfctl({"peek", file, "--count", "100"});
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    EXPECT_NE(p.err.find("sfctl: " + file + ": "), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
    std::vector<std::string> lines = Lines(p.out);
    // The heading counts as a line: more than 1 means some record was shown, fewer than 31 that
    // some record was not.
    EXPECT_GT(lines.size(), 1u) << "the records that read are shown: " << p.out;
    EXPECT_LT(lines.size(), kRecords + 1u) << p.out;
    Outcome pj = Sfctl({"peek", file, "--json"});
    EXPECT_EQ(pj.status, 1);
    EXPECT_TRUE(Json(pj).contains("shown"));
    // export writes the same records as peek shows, each a whole line of
    // JSON, and the same damage makes its status 1.
    Outcome e = Sfctl({"export", file});
    EXPECT_EQ(e.status, 1) << e.err;
    EXPECT_NE(e.err.find("sfctl: " + file + ": "), std::string::npos) << e.err;
    std::vector<std::string> exported = Lines(e.out);
    // One less than peek prints, since export has no heading.
    EXPECT_EQ(exported.size(), lines.size() - 1) << e.out;
    for (size_t i = 0; i < exported.size(); ++i) {
      nlohmann::json rec = nlohmann::json::parse(exported[i], nullptr, false);
      ASSERT_FALSE(rec.is_discarded()) << exported[i];
      // Records are numbered as they are shown, from 1 and without a gap where damaged ones were
      // passed over, so record i stands on line i + 1 of peek.
      EXPECT_EQ(rec["n"], i + 1);
      EXPECT_NE(lines[i + 1].find(" store_time=" + std::to_string(rec["store_time"].get<int>())),
                std::string::npos)
          << lines[i + 1];
    }

    Outcome q = Sfctl({"queues", "--json"});
    // An older segment's trailer still gives its count when a record inside it has changed, so the
    // third case ends with 0 here and with 1 in peek.
    EXPECT_EQ(q.status, c.queuesSeeIt ? 1 : 0) << q.err;
    nlohmann::json queues = Json(q);
    ASSERT_EQ(queues["queues"].size(), 1u);
    EXPECT_EQ(queues["queues"][0].contains("error"), c.queuesSeeIt) << q.out;
    Outcome s = Sfctl({"status"});
    EXPECT_EQ(s.status, c.queuesSeeIt ? 1 : 0) << s.out << s.err;
    EXPECT_EQ(Snapshot(dir_), before);
  }
}

// A monitoring endpoint of the test's own, on a loopback port, answering
// /status with body.
class FakeMonitor {
 public:
  // Binds before the thread starts, so the port is known and url() is right as soon as the object
  // exists, then waits until the server runs. The handler captures this and reads body_ from the
  // server thread, so body_ must not change afterwards.
  explicit FakeMonitor(std::string body) : body_(std::move(body)) {
    server_.Get("/status", [this](const httplib::Request &, httplib::Response &res) {
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    WaitFor([this] { return server_.is_running(); });
  }
  ~FakeMonitor() {
    // stop makes listen_after_bind return, which lets the join finish. Destroying a thread that
    // has not been joined would end the whole test program.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

// Checks the summary from files alone, then the same with a monitoring endpoint whose answer mixes
// good figures with nulls, wrong types and absent keys.
TEST_F(SfctlTest, StatusSumsUpTheFilesAndAddsTheLiveFigures) {
  MakeLists();
  std::vector<std::vector<char>> kept;
  // Six records less two leave the 4 expected in the text, in the JSON and in the endpoint's
  // answer.
  MakeQueue(6, 2, &kept);
  std::ofstream(dir_ + "queue_status.json")
      << R"({"updated": 1000, "queues": [{"name": "TAVRO_STORE_NODE1.RX_A", "reported": true, "state": 1}]})";

  Outcome files = Sfctl({"status"});
  ASSERT_EQ(files.status, 0) << files.err;
  std::vector<std::string> lines = Lines(files.out);
  // One line each for the directories, the single service and the queues. The first is compared up
  // to the age, which depends on the clock.
  ASSERT_EQ(lines.size(), 3u) << files.out;
  EXPECT_EQ(lines[0].rfind("status data_dir=" + dir_ + " store_dir=" + dir_ + " status_file_age_s=", 0),
            0u) << lines[0];
  EXPECT_EQ(lines[1], "lists service=MYSVC scan=2 unsol=1 store=2");
  EXPECT_EQ(lines[2].rfind("queues queues=1 records=4 bytes=", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(" above_warning=1 full=0 unreadable=0 damaged_segments=0"),
            std::string::npos) << lines[2];

  // REPLY is a text and send_failures an object where numbers belong, and keys such as refused are
  // absent. The JSON output must drop the first and give null for the second, and the text output
  // prints "-" for a destination figure that is wrong, null or absent.
  FakeMonitor monitor(R"({"store_service": "MYSVC_ST", "time": 1797601558,
      "process": {"received": {"GET": 7, "REPLY": "x"}, "in_per_second_5s": 12.5,
                  "out_per_second_1m": 0, "drain_seconds": null},
      "disk": {"free_bytes": 5000, "total_bytes": 9000, "reserve_bytes": 1000,
               "growth_bytes_per_second": 40.5, "seconds_to_full": 99, "full_within_hour": true},
      "destinations": [{"node": "NODE1", "service": "RX_A", "records": 4, "bytes": 900,
                        "oldest_age_seconds": null, "stored": 6, "forwarded": 2,
                        "send_failures": {"nested": 1}, "snf_episode_active": true,
                        "limit_bytes": 2000, "in_per_second_1m": 3.25, "seconds_to_full": 99,
                        "full_by": "disk", "full_within_hour": true}]})");
  Outcome live = Sfctl({"status", "--monitor", monitor.url(), "--json"});
  ASSERT_EQ(live.status, 0) << live.err;
  nlohmann::json doc = Json(live);
  EXPECT_EQ(doc["queues"]["records"], 4);
  EXPECT_EQ(doc["lists"][0]["store"], 2);
  EXPECT_EQ(doc["live"]["store_service"], "MYSVC_ST");
  // A list holding one pair with a text in front becomes the object {"GET": 7}, so this also
  // checks that REPLY is not there.
  EXPECT_EQ(doc["live"]["received"], nlohmann::json({{"GET", 7}}));  // a text is no count
  const nlohmann::json &d = doc["live"]["destinations"][0];
  EXPECT_EQ(d["dest"]["service"], "RX_A");
  EXPECT_EQ(d["forwarded"], 2);
  EXPECT_TRUE(d["send_failures"].is_null()) << "an object where a number belongs";
  EXPECT_TRUE(d["oldest_age_s"].is_null());
  EXPECT_EQ(d["limit_bytes"], 2000);
  EXPECT_EQ(d["seconds_to_full"], 99);
  EXPECT_EQ(doc["live"]["disk"]["free_bytes"], 5000);
  EXPECT_EQ(doc["live"]["rates"]["in_per_second_5s"], 12.5);
  EXPECT_TRUE(doc["files"]["disk_free_bytes"].is_number()) << "statvfs of the store directory";
  // The address is given with a trailing slash, and the output is expected to show it without one.
  Outcome text = Sfctl({"status", "--monitor", monitor.url() + "/"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The newlines at both ends make the search match one whole line, so an extra or missing field
  // fails the test.
  EXPECT_NE(text.out.find("\nlive url=" + monitor.url() + " store_service=MYSVC_ST time=1797601558 "
                          "received_GET=7 in_per_second_5s=12.5 in_per_second_1m=- "
                          "out_per_second_5s=- out_per_second_1m=0 drain_seconds=-\n"),
            std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nlive disk free_bytes=5000 total_bytes=9000 reserve_bytes=1000 "
                          "growth_bytes_per_second=40.5 seconds_to_full=99 full_within_hour=yes\n"),
            std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nlive dest=NODE1/RX_A records=4 bytes=900 oldest_age_s=- stored=6 "
                          "forwarded=2 dropped_by_age=- refused=- send_failures=- "
                          "snf_episode_active=yes paused=- limit_bytes=2000 in_per_second_5s=- "
                          "in_per_second_1m=3.25 out_per_second_5s=- out_per_second_1m=- "
                          "growth_bytes_per_second=- drain_seconds=- seconds_to_full=99 "
                          "full_by=disk full_within_hour=yes\n"), std::string::npos) << text.out;
}

// Goes through the ways an endpoint can fail: an answer that is not JSON, a port where nothing
// listens, given by option or by environment, and an address of the wrong form. The figures from
// the files must still be printed, with live_error beside them and status 1.
TEST_F(SfctlTest, StatusSaysWhenTheEndpointCannotBeHad) {
  FakeMonitor garbage("<html>not json</html>");
  // A port that was free when asked for; no server is started on it, so a connection is expected
  // to fail.
  int closed = FreeLoopbackPort();
  ASSERT_GT(closed, 0);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"--monitor", garbage.url()}, {}, "/status: the answer is not a JSON object"},
      {{"--monitor", "http://127.0.0.1:" + std::to_string(closed)}, {}, "cannot be reached"},
      {{}, {{"TAVRO_MONITOR_PORT", std::to_string(closed)}}, "http://127.0.0.1:" +
                                                                 std::to_string(closed)},
      {{"--monitor", "https://127.0.0.1:1"}, {}, "given as http://HOST:PORT"},
      {{"--monitor", "127.0.0.1:1"}, {}, "given as http://HOST:PORT"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"status", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // In force for this one run and restored straight after it, so a port set by one case does not
    // reach the next.
    ScopedEnv caseEnv(c.env);
    Outcome r = Sfctl(args);
    caseEnv.Restore();
    SCOPED_TRACE(args.back());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    nlohmann::json doc = Json(r);
    EXPECT_TRUE(doc.contains("live_error")) << r.out;
    EXPECT_TRUE(doc.contains("queues")) << "the figures of the files are shown all the same";
  }
}

}  // namespace

namespace {

// Exports four records, two that decode and two that do not, and checks each form field by field;
// then picks a stretch of them and tries bad arguments.
TEST_F(SfctlTest, ExportWritesEveryRecordDecodedAndWhatItCannotDecodeAsHex) {
  using namespace storetest;
  ServiceAddress cli = MakeAddress("NODE1", "CLI"), rx = MakeAddress("NODE1", "RX_A");
  // One tag for each value type. STR.S holds an accented letter and quotes, which JSON has to
  // escape or carry as UTF-8; STR.B is not valid UTF-8, so it is expected as "hex" with its two
  // bytes and without a "value".
  std::string get = Taken(buildReply(
      TAVRO_TT_GET, 4,
      {i32("CNT.SEQ", 7), i16("I16.X", -3), f32("RAMP.A", 1.5f), f64("DBL.T", 0.25),
       str("STR.S", "h\xc3\xa9llo \"x\"", 16), str("STR.B", "\xff\x01", 8)},
      cli, rx));
  std::string uns = Taken(buildReply(TAVRO_TT_UNS, -2, {i32("CNT.U", 41)}, cli, rx));
  std::string shut = Taken(BuildShut());
  std::string lying = get;  // its header claims a byte more than the record holds
  // Only the copy's header is changed. QueueOf stores it with its true length, so the record
  // itself is sound and the contradiction lies inside the message.
  tavro::wr32(&lying[TAVRO_OFF_SIZE], static_cast<uint32_t>(lying.size() + 1));
  std::string file = QueueOf("TAVRO_STORE_NODE1.RX_A", {get, uns, shut, lying});
  auto before = Snapshot(dir_);

  Outcome r = Sfctl({"export", file});
  // A record that cannot be decoded is still exported, as hex, so it does not make the status 1 as
  // a damaged queue does.
  ASSERT_EQ(r.status, 0) << r.err;
  // The summary goes to standard error, which leaves standard output as one JSON document per
  // line.
  EXPECT_NE(r.err.find("exported 4 of 4 records"), std::string::npos) << r.err;
  std::vector<nlohmann::json> lines;
  for (const std::string &line : Lines(r.out)) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_FALSE(lines.back().is_discarded()) << line;
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  const nlohmann::json &g = lines[0];
  EXPECT_EQ(g["n"], 1);
  EXPECT_EQ(g["store_time"], 2000);
  // 2000 seconds are 33 minutes and 20 seconds.
  EXPECT_EQ(g["stored"], "1970-01-01T00:33:20Z");
  EXPECT_EQ(g["size"], get.size());
  EXPECT_EQ(g["msg_type"], "REPLY");
  EXPECT_EQ(g["kind"], "GET");
  EXPECT_EQ(g["trans"], tavro::rd32(get.data() + TAVRO_OFF_TRANSNUM));
  EXPECT_EQ(g["list_id"], 4);
  EXPECT_EQ(g["src"], nlohmann::json({{"node", "NODE1"}, {"service", "MYSVC"}}));
  nlohmann::json tags = nlohmann::json::parse(R"([
      {"name": "CNT.SEQ", "type": "int32", "count": 1, "value": 7},
      {"name": "I16.X", "type": "int16", "count": 1, "value": -3},
      {"name": "RAMP.A", "type": "float", "count": 1, "value": 1.5},
      {"name": "DBL.T", "type": "double", "count": 1, "value": 0.25},
      {"name": "STR.S", "type": "string", "count": 1, "value": "h\u00e9llo \"x\""},
      {"name": "STR.B", "type": "string", "count": 1, "hex": "ff01"}])");
  EXPECT_EQ(g["tags"], tags);
  EXPECT_EQ(lines[1]["kind"], "UNS");
  EXPECT_EQ(lines[1]["list_id"], -2);
  EXPECT_EQ(lines[1]["tags"][0]["value"], 41);
  EXPECT_EQ(lines[2]["msg_type"], "NOTIF");
  EXPECT_EQ(lines[2]["kind"], "SHUT");
  EXPECT_EQ(lines[2]["undecoded"], "not a GET or UNS reply");
  // Two hex digits a byte for the whole message; the 4 bytes of store time in front of it are not
  // included.
  EXPECT_EQ(lines[2]["hex"].get<std::string>().size(), 2 * shut.size());
  EXPECT_EQ(lines[3]["undecoded"], "the header's size is not the record's");
  EXPECT_EQ(lines[3]["hex"].get<std::string>().substr(0, 4), "5a5a") << lines[3];
  EXPECT_FALSE(lines[3].contains("tags"));

  // --from and --count pick a stretch; a name is looked up in the store
  // directory.
  Outcome part = Sfctl({"export", "TAVRO_STORE_NODE1.RX_A", "--from", "2", "--count", "2",
                        "--store-dir", dir_});
  ASSERT_EQ(part.status, 0) << part.err;
  std::vector<std::string> two = Lines(part.out);
  ASSERT_EQ(two.size(), 2u) << part.out;
  // --from counts from 1, so 2 with a count of 2 gives the second and third record. The lines are
  // identical to those of the full export, so n stays the position in the queue and does not start
  // again at 1.
  EXPECT_EQ(two[0], Lines(r.out)[1]);
  EXPECT_EQ(two[1], Lines(r.out)[2]);
  // Starting beyond the last record is an empty result and not an error, while 0 is refused below.
  Outcome past = Sfctl({"export", file, "--from", "9"});
  EXPECT_EQ(past.status, 0) << past.err;
  EXPECT_EQ(past.out, "");

  for (const std::vector<std::string> &bad :
       {std::vector<std::string>{"export", root_ + "/none"},
        std::vector<std::string>{"export", file, "--from", "0"},
        std::vector<std::string>{"export", file, "--count", "0"},
        std::vector<std::string>{"export"}}) {
    Outcome b = Sfctl(bad);
    EXPECT_EQ(b.status, 1) << bad.back() << "\n" << b.out;
    EXPECT_FALSE(b.err.empty());
    // No brace on standard output means that no record was written before the arguments were
    // refused.
    EXPECT_EQ(b.out.find('{'), std::string::npos) << b.out;
  }
  EXPECT_EQ(Snapshot(dir_), before);
}

}  // namespace
