// The fault guard of updateScanList: a fault at a chosen step is caught
// and reported in the DEBUG lines, and the update after it works.
#include <cinttypes>
#include <cctype>

#include "lists/declarations.h"
#include "lists/declarations_testing.h"
#include "lists/list_codes.h"
#include "tests/lists/list_fixture.h"

namespace {

class FaultGuardTest : public ListTest {
 protected:
  char *built = nullptr;
  void TearDown() override {
    setUpdateScanListFault(UpdateStep::kStart, kUpdateFaultNone);
    ListTest::TearDown();
  }
  RequestSpec Shape(std::vector<std::string> names) {
    RequestSpec s;
    s.listId = 21;
    s.frequency = -10;
    s.tags = Tags(std::move(names));
    return s;
  }
  void Update(const Msg &m) {
    updateScanList(m.p, scan, filters, &dlgp, &store, 0, &built, 0, &st);
  }
  // Lines of the hex dump that follows `title`, up to the next title.
  std::vector<std::string> DumpAfter(const std::vector<std::string> &d, const char *title) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < d.size() && d[i] != title) ++i;
    for (++i; i < d.size() && d[i].find(':') == std::string::npos; ++i) out.push_back(d[i]);
    return out;
  }
};

// The line with every pointer (8 or more hex digits) shown as "#".
std::string Masked(const std::string &line) {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    size_t j = i;
    while (j < line.size() && std::isxdigit(static_cast<unsigned char>(line[j])) &&
           !std::islower(static_cast<unsigned char>(line[j])))
      ++j;
    if (j - i >= 8) {
      out += '#';
      i = j;
    } else {
      out += line[i++];
    }
  }
  return out;
}

void ExpectDumpOf(const std::vector<std::string> &dump, const char *bytes, uint32_t size) {
  // Sixteen bytes go on a line, rounded up: 20 bytes take two lines. The ASSERT also protects the
  // use of dump[0] below.
  ASSERT_EQ(dump.size(), (size + 15) / 16);
  std::string all;
  for (const std::string &l : dump) all += l;
  std::string expected;
  char hex[4];
  for (uint32_t i = 0; i < size; ++i) {
    // The cast matters where char is signed: a byte such as 0xFF would otherwise widen to FFFFFFFF
    // and not fit in hex.
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(bytes[i]));
    expected += hex;
    if (i % 4 == 3) expected += ' ';
  }
  EXPECT_EQ(all, expected);
  EXPECT_EQ(dump[0].substr(0, 9), "5A5A0000 ") << "the signature starts the dump";
}

TEST_F(FaultGuardTest, ExceptionInNewEntryIsReported) {
  Msg decl = BuildDecl(Shape({"T1", "T2"}));
  setUpdateScanListFault(UpdateStep::kLookup, kUpdateFaultException);
  Update(decl);
  // Refused: a fault is never acknowledged as an applied request.
  EXPECT_EQ(st.code[0], kErrUpdateFaulted);
  EXPECT_EQ(st.facility[0], 13);
  EXPECT_EQ(scan->count, 0);
  auto d = Debug();
  ASSERT_GE(d.size(), 6u);
  EXPECT_EQ(d[0], "try/catch clause: exception thrown in updateScanList at location c, cause E0000001");
  EXPECT_EQ(d[1].substr(0, 13), "msg=00000000,");
  EXPECT_EQ(Masked(d[1]), "msg=#, device=#, pDataTemplate=#, dataTplSize=0");
  char source[64];
  std::snprintf(source, sizeof source, "%08" PRIXPTR, reinterpret_cast<uintptr_t>(decl.p));
  EXPECT_EQ(d[2], "reply size=0, start=00000000, source=" + std::string(source) +
                      ", source size=" + std::to_string(decl.size()));
  EXPECT_EQ(d[3], "scanFileIndex= -1, highestScanEntry= 0");
  EXPECT_EQ(d[4], "Message dump:");
  ExpectDumpOf(DumpAfter(d, "Message dump:"), decl.p, decl.size());
  EXPECT_EQ(std::find(d.begin(), d.end(), "ScanList Msg Dump:"), d.end());

  // The guard is gone with the call: the next update works.
  setUpdateScanListFault(UpdateStep::kStart, kUpdateFaultNone);
  log.Clear();
  Update(decl);
  EXPECT_LE(st.code[0], 0);
  EXPECT_EQ(scan->count, 1);
  EXPECT_TRUE(Debug().empty());
}

TEST_F(FaultGuardTest, FaultInReplacementDumpsTheEntry) {
  for (int kind : {kUpdateFaultException, kUpdateFaultSignal}) {
    SCOPED_TRACE(kind);
    if (kind == kUpdateFaultSignal && !updateGuardCatchesSignals()) continue;
    TearDown();
    SetUp();
    Update(BuildDecl(Shape({"T1", "T2"})));
    ASSERT_LE(st.code[0], 0);
    log.Clear();
    Msg more = BuildDecl(Shape({"T3"}));
    // The fault comes as the entry is about to be replaced.
    setUpdateScanListFault(UpdateStep::kTable, kind);
    Update(more);
    EXPECT_EQ(st.code[0], kErrUpdateFaulted);
    auto d = Debug();
    ASSERT_GE(d.size(), 6u);
    EXPECT_EQ(d[0], std::string("try/catch clause: exception thrown in updateScanList at "
                                "location o, cause ") +
                        (kind == kUpdateFaultSignal ? "0000000B" : "E0000001"));
    EXPECT_EQ(Masked(d[1]), "msg=#, device=#, pDataTemplate=#, dataTplSize=3");
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(d[2].rfind("reply size=" + std::to_string(TAVRO_SERVER_MSGSIZE(built)) + ", start=", 0),
              0u)
        << d[2];
    EXPECT_EQ(d[3], "scanFileIndex= 0, highestScanEntry= 1");
    const ScanListEntry &e = scan->entries[0];
    ExpectDumpOf(DumpAfter(d, "ScanList Msg Dump:"), e.requestCopy, e.requestSize);
    EXPECT_EQ(filters->filters[0].tagCount, 2) << "the entry was not replaced";
    setUpdateScanListFault(UpdateStep::kStart, kUpdateFaultNone);
    Update(more);
    EXPECT_EQ(filters->filters[0].tagCount, 3);
  }
}

// A fault at any step of a new entry's path is reported under its own
// letter and refuses the request; the table stays without the entry.
TEST_F(FaultGuardTest, AFaultAtEveryStepRefusesTheRequest) {
  const struct {
    UpdateStep step;
    char letter;
  } steps[] = {
      {UpdateStep::kHeader, 'a'},       {UpdateStep::kParse, 'b'},
      {UpdateStep::kLookup, 'c'},       {UpdateStep::kUnknownList, 'd'},
      {UpdateStep::kPolledOnly, 'e'},   {UpdateStep::kFrequency, 'f'},
      {UpdateStep::kRecordSize, 'k'},   {UpdateStep::kRequestTemplate, 'l'},
      {UpdateStep::kMessageSize, 'm'},  {UpdateStep::kMessage, 'n'},
      {UpdateStep::kTable, 'o'},
  };
  Msg decl = BuildDecl(Shape({"T1", "T2"}));
  for (const auto &s : steps) {
    SCOPED_TRACE(s.letter);
    EXPECT_EQ(UpdateStepMarker(s.step), s.letter);
    log.Clear();
    setUpdateScanListFault(s.step, kUpdateFaultException);
    Update(decl);
    EXPECT_EQ(st.code[0], kErrUpdateFaulted);
    EXPECT_EQ(scan->count, 0);
    auto d = Debug();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0], std::string("try/catch clause: exception thrown in updateScanList at "
                                "location ") +
                        s.letter + ", cause E0000001");
  }
}

}  // namespace
