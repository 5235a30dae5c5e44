// The list change log records, compared byte for byte through the sink.
#include "lists/list_change_log.h"

#include "tests/lists/list_fixture.h"
#include "lists/list_codes.h"

namespace {

// Fills list tables by hand or through the list operations, calls the change log functions and
// compares the captured diagnostic records with texts written out in full. A record is chosen by
// list and operation: without an error block it holds a first line and the table, with one it
// holds the failed step and the formatted error instead. Every test shares the tables and the log
// capture of ListTest, so a test clears the log when it wants to count only later records. Pad
// builds the fixed-width columns and needs a text no longer than the width, since the subtraction
// would wrap otherwise.
std::string Pad(const std::string &s, size_t n) { return s + std::string(n - s.size(), ' '); }

// Adds hand-made scan entries to ListTest. They have no request behind them, which is enough here
// because the log prints only ids, frequency and addresses.
class ChangeLogTest : public ListTest {
 protected:
  void PutScan(int slot, int32_t listId, int32_t frequency, const char *replyService,
               const char *sourceService) {
    ScanListEntry &e = scan->entries[slot];
    e.inUse = 1;
    e.listId = listId;
    e.frequency = frequency;
    e.replyDest = MakeAddress("client1", replyService);
    e.reqSource = MakeAddress("client2", sourceService);
    // The count is one past the highest slot put, not the number of entries. Slots 0 and 2 give a
    // count of 3 with slot 1 left empty.
    if (scan->count <= slot) scan->count = slot + 1;
  }
  // The loop has to come before the base TearDown, which frees the table it walks. Entries added
  // through AddGet have a request copy, so they keep their flag and the base releases the copy.
  void TearDown() override {
    for (auto &e : scan->entries)  // entries put by hand own nothing
      if (!e.requestCopy) e.inUse = 0;
    ListTest::TearDown();
  }
};

// Starts with a line feed and ends without one, because each table row brings its own leading line
// feed. That is why an empty list gives the head followed by a single "\n".
const std::string kScanHead =
    "\n     Entry    Listid Frequency Type  Reply Destination              Requesting Source"
    "\n                     (sec)           Service/Node                   Service/Node"
    "\n---- -----    ------ --------- ----- ------------------------------ "
    "------------------------------";

TEST_F(ChangeLogTest, ScanListRecordByteForByte) {
  PutScan(0, 7, 10, "CLI_RX", "CLI");
  PutScan(2, -12, -55, "CLI_UNS", "CLI");
  // Slot 1 is empty, so the rows are numbered 1 and 2 while their slots are 0 and 2. Frequencies
  // are shown divided by ten: 10 becomes 1.0 and -55 becomes -5.5. The entry with a negative id
  // and frequency is typed UNSOL. The node line is indented by 37 blanks to stand below the
  // service column.
  logScanListChange(scan, 2, kListOpUpdate, nullptr, nullptr);
  auto d = Diag();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].source, "LOGIC");
  EXPECT_EQ(d[0].id, 7029);
  std::string expected = "\nHV.77 Store task added/modified entry 2 in scan list\n" + kScanHead +
                         "\n   1     0         7       1.0 GET   " + Pad("CLI_RX", 30) + " " +
                         Pad("CLI", 30) + "\n" + std::string(37, ' ') + Pad("client1", 30) +
                         " " + Pad("client2", 30) + "\n   2     2 ->    -12      -5.5 UNSOL " +
                         Pad("CLI_UNS", 30) + " " + Pad("CLI", 30) + "\n" +
                         std::string(37, ' ') + Pad("client1", 30) + " " + Pad("client2", 30) +
                         "\n";
  EXPECT_EQ(d[0].text, expected);
}

TEST_F(ChangeLogTest, FirstLinesAndNumbersByOperation) {
  struct Case {
    int32_t op;
    const char *file;
    int32_t id;
    const char *first;
  } cases[] = {
      {kListOpRemove, nullptr, 7030, "\nHV.77 Store task removed entry 4 in scan list\n"},
      {kListOpLoad, "/d/TAVRO_SCAN_LIST.MYSVC", 7031,
       "\nHV.77 Store task loaded scan list from file /d/TAVRO_SCAN_LIST.MYSVC\n"},
      {kListOpSave, nullptr, 7032, "\nHV.77 Store task saved scan list to file **********\n"},
      {kListOpRemoveFile, "f", 7033, "\nHV.77 Store task removing scan list file f\n"},
  };
  for (const Case &c : cases) {
    log.Clear();
    // Slot 4 does not exist in this empty list, yet the removal text names it: the first line
    // prints the slot as given, without looking it up.
    logScanListChange(scan, 4, c.op, c.file, nullptr);
    auto d = Diag();
    ASSERT_EQ(d.size(), 1u) << c.op;
    EXPECT_EQ(d[0].id, c.id);
    // An empty list: the first line, the headers and the final line feed.
    EXPECT_EQ(d[0].text, c.first + kScanHead + "\n");
  }
  log.Clear();
  // Operation numbers 6 and 0 and a null table write no record at all, not even a first line.
  logScanListChange(scan, 0, 6, nullptr, nullptr);
  logScanListChange(scan, 0, 0, nullptr, nullptr);
  logScanListChange(nullptr, 0, 1, nullptr, nullptr);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ChangeLogTest, MarkerOnTheSlotOfTheRecord) {
  for (int i = 0; i < 6; ++i) PutScan(i, 100 + i, 10, "R", "S");
  logScanListChange(scan, 3, kListOpUpdate, nullptr, nullptr);
  auto d = Diag();
  ASSERT_EQ(d.size(), 1u);
  // Slots 0 to 5 are filled without a gap, so the row number is the slot plus one, and slot 3 with
  // id 103 is row 4.
  EXPECT_NE(d[0].text.find("\n   4     3 ->    103"), std::string::npos);
  EXPECT_EQ(d[0].text.find("->"), d[0].text.rfind("->")) << "one marker only";
}

TEST_F(ChangeLogTest, NothingWhenDiagnosticsOffOrTaskNotServed) {
  PutScan(0, 7, 10, "R", "S");
  tavro_test_set_diag(0);
  logScanListChange(scan, 0, kListOpUpdate, nullptr, nullptr);
  EXPECT_TRUE(log.Lines().empty()) << "diagnostics off";
  tavro_test_set_diag(1);
  // The log is not cleared from here on, so the counts add up. As the forward task only the store
  // list call writes, which gives 1; as the scanner just one of the two calls writes, which gives
  // 2.
  gProcess.taskIdentity = kTaskForward;
  logScanListChange(scan, 0, kListOpUpdate, nullptr, nullptr);
  logUnsolListChange(unsol, -1, kListOpSave, "f", nullptr);
  EXPECT_EQ(log.Lines().size(), 0u) << "scan and unsol lists are not the forward task's";
  logStoreListChange(storeList, -1, kListOpSave, "f", nullptr);
  EXPECT_EQ(log.Lines().size(), 1u);
  gProcess.taskIdentity = kTaskScanner;
  logScanListChange(scan, 0, kListOpUpdate, nullptr, nullptr);
  logStoreListChange(storeList, -1, kListOpSave, "f", nullptr);
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST_F(ChangeLogTest, ErrorRecords) {
  StatusBlock err;
  TAVRO_SERVER_INITBLK(&err);
  TAVRO_SERVER_LDBLK(13, kErrStoreSaveOpen, &err);
  char *errText = nullptr;
  StatusBlock spare;
  ASSERT_EQ(TAVRO_ERR_FMTBLK("XXXX", &err, &errText, &spare), 1);
  // The expected error text comes from formatting the same block through the library, so this test
  // fixes the frame around the text and not the wording of the error.
  std::string text = errText;

  logStoreListChange(storeList, -1, kListOpSave, "/d/TAVRO_STORE_LIST.MYSVC", &err);
  // The file is null here, so the record has no file name line and goes straight from the failed
  // step to the error text.
  logScanListChange(scan, 3, kListOpUpdate, nullptr, &err);
  logUnsolListChange(unsol, -1, kListOpLoad, "u", &err);
  auto d = Diag();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].id, 7047);
  EXPECT_EQ(d[0].text,
            "\nHV.77 Store task detected the following store list error while Saving store file"
            "\nUnsol list file name = /d/TAVRO_STORE_LIST.MYSVC\n" +
                text);
  EXPECT_EQ(d[1].id, 7024);
  EXPECT_EQ(d[1].text,
            "\nHV.77 Store task detected the following scan list error while Updating entry\n" +
                text);
  EXPECT_EQ(d[2].id, 7036);
  EXPECT_EQ(d[2].text,
            "\nHV.77 Store task detected the following scan list error while Loading unsol file"
            "\nUnsol list file name = u\n" +
                text);
}

TEST_F(ChangeLogTest, ErrorRecordWithoutBufferGoesToStandardOutput) {
  StatusBlock err;
  TAVRO_SERVER_INITBLK(&err);
  TAVRO_SERVER_LDBLK(13, kErrStoreSaveOpen, &err);
  testing::internal::CaptureStdout();
  // Zero makes the allocation for the record's buffer fail. The fixture sets the value back to -1
  // in TearDown, so the failure does not reach the next test.
  gListAllocFailAfter = 0;
  logStoreListChange(storeList, -1, kListOpSave, "f", &err);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Diag().empty());
  // rfind with position 0 returns 0 only when the output starts with this text, so the error text
  // behind it is left open.
  EXPECT_EQ(out.rfind("\nHV.77 Store task detected the following store list error while "
                      "Saving store file\nUnsol list file name = f\n\n",
                      0),
            0u)
      << out;
}

TEST_F(ChangeLogTest, UnsolAndStoreTables) {
  UnsolListEntry &u = unsol->entries[1];
  u.inUse = 1;
  u.listId = -12;
  u.declared = MakeAddress("client1", "CLI_UNS");
  u.reqSource = MakeAddress("client2", "CLI");
  // Entry 1 is the only one, with slot 0 empty, so its row reads number 1 and slot 1.
  unsol->count = 2;
  logUnsolListChange(unsol, 1, kListOpUpdate, nullptr, nullptr);

  StoreListEntry &s = storeList->entries[0];
  s.existsInList = 1;
  s.msgDest = MakeAddress("client1", "CLI_RX");
  std::string longName(600, 'f');  // longer than a line's share of the buffer
  // No terminator is copied. The table came zeroed from calloc, so the byte after the 600 letters
  // already ends the name.
  std::memcpy(s.FileName, longName.data(), longName.size());
  storeList->count = 1;
  logStoreListChange(storeList, 0, kListOpUpdate, nullptr, nullptr);
  auto d = Diag();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].id, 7039);
  EXPECT_EQ(d[0].text,
            "\nHV.77 Store task added/modified entry 1 in unsol list\n"
            "\n     Entry    Listid Reply Destination              Requesting Source"
            "\n                     Service/Node                   Service/Node"
            "\n---- -----    ------ ------------------------------ ------------------------------"
            "\n   1     1 ->    -12 " +
                Pad("CLI_UNS", 30) + " " + Pad("CLI", 30) + "\n" + std::string(21, ' ') +
                Pad("client1", 30) + " " + Pad("client2", 30) + "\n");
  EXPECT_EQ(d[1].id, 7049);
  EXPECT_EQ(d[1].text,
            "\nHV.77 Store task added/modified entry 0 in store list\n"
            "\n     Entry    Destination                    File name"
            "\n              Service/Node"
            "\n---- -----    ------------------------------ ------------------------------"
            "\n   1     0 -> " +
                Pad("CLI_RX", 30) + " " + longName + "\n" + std::string(14, ' ') +
                Pad("client1", 30) + "\n");

  // A removal is written while the entry is there, and not after.
  log.Clear();
  logStoreListChange(storeList, 0, kListOpRemove, nullptr, nullptr);
  s.existsInList = 0;
  // The flag is cleared now, so this call finds no entry to show and adds nothing; the single
  // record counted below is from the call before.
  logStoreListChange(storeList, 0, kListOpRemove, nullptr, nullptr);
  d = Diag();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].id, 7050);
}

TEST_F(ChangeLogTest, ListOperationsWriteTheirRecords) {
  RequestSpec s;
  s.tags = Tags({"T1"});
  Msg a = BuildGet(s);
  // The first message is already built with id 7, so changing the spec affects only the second
  // one.
  s.listId = 8;
  Msg b = BuildGet(s);
  AddGet(a, 7, 10);
  AddGet(b, 8, 10);
  removeScanListEntry(scan, filters, 7, a.p, &st);
  // Message a is still valid although its scan entry is gone: the Msg owns it, and the list worked
  // on a copy of its own.
  addUnsolListEntry(unsol, 3, &dlgp, &s.declared, a.p, 0, &st);
  auto d = Diag();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].id, 7029);
  EXPECT_EQ(d[1].id, 7029);
  EXPECT_NE(d[1].text.find("\n   2     1 ->      8"), std::string::npos);
  EXPECT_EQ(d[2].id, 7030);
  EXPECT_NE(d[2].text.find("\n   1     0 ->      7"), std::string::npos)
      << "written before the entry goes";
  EXPECT_EQ(d[3].id, 7039);
}

}  // namespace
