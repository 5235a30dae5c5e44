// updateScanList: polled declarations and cancellations in the scan list,
// the GET request built for them, bad input and failed allocations.
#include "lists/declarations.h"

#include "lists/list_codes.h"
#include "lists/service_address.h"
#include "tests/lists/list_fixture.h"

namespace {

// Feeds declarations, cancels and GET requests to updateScanList and checks the status, the scan
// list entry with its stored request, and the change filter in the same slot. ParseGet and NamesOf
// take a built or stored request apart again, so the tests can compare tags, template and
// frequency. Tests of later changes often start from DeclareT1T2, which plants known values and
// statuses in filter 0; what survives an update can then be told from what was started anew. An
// unchanged requestCopy pointer serves as the sign that an entry was not replaced.
struct ParsedGet {
  uint32_t first = 0, second = 0, fifth = 0;
  int32_t listId = 0, tagCount = 0, frequency = 0;
  char device[32] = {};
  TavroTplItem *tpl = nullptr;
  uint32_t *pairs = nullptr;
  char *names = nullptr;
  int32_t code = -1;
};

ParsedGet ParseGet(char *msg) {
  ParsedGet g;
  StatusBlock blk;
  TAVRO_SERVER_PARSE_GETREQ(msg, &g.first, &g.second, &g.listId, g.device, &g.fifth, &g.tagCount,
                            &g.frequency, &g.tpl, &g.pairs, &g.names, &blk);
  // Callers take a code of 0 or less as success and should check it before they use the parsed
  // pointers.
  g.code = blk.code[0];
  return g;
}

std::vector<std::string> NamesOf(const ParsedGet &g) {
  std::vector<std::string> out;
  if (!g.names) return out;
  // Names sit in slots of one width, padded with blanks and ended by a zero byte, so the first
  // name gives the width of all. With T1, T2 and LONGER_NAME the width is 11 + 1 = 12, and T2
  // starts at byte 12.
  size_t width = std::strlen(g.names) + 1;
  for (int32_t i = 0; i < g.tagCount; ++i) {
    std::string n(g.names + i * width);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    out.push_back(n);
  }
  return out;
}

class DeclarationsTest : public ListTest {
 protected:
  char *built = nullptr;

  // A negative frequency marks a polled declaration: -10 stays in the entry, while the GET request
  // built from it carries 10. A nonzero first adds tag pairs to the request.
  RequestSpec Shape(std::vector<std::string> names, int32_t frequency = -10, uint32_t first = 0) {
    RequestSpec s;
    s.listId = 21;
    s.frequency = frequency;
    s.first = first;
    s.tags = Tags(std::move(names));
    return s;
  }
  void Update(const Msg &m) {
    updateScanList(m.p, scan, filters, &dlgp, &store, 0, &built, 0, &st);
  }
  // A polled declaration of T1, T2 in slot 0 whose filter holds known
  // last values and statuses.
  void DeclareT1T2() {
    Update(BuildDecl(Shape({"T1", "T2"})));
    ASSERT_LE(st.code[0], 0);
    ChangeFilter &f = filters->filters[0];
    ASSERT_EQ(f.tagCount, 2);
    float v[2] = {1.5f, 2.5f};
    std::memcpy(f.lastValues, v, sizeof v);
    // Each tag owns three statuses in a row: T1 gets 10 to 12 and T2 gets 13 to 15.
    for (int i = 0; i < 6; ++i) f.lastStatuses[i] = 10 + i;
    // Set as if a reply had already come, so a test can see whether an update keeps the flag or
    // clears it.
    f.firstReplyDone = 1;
  }
};

TEST_F(DeclarationsTest, NewPolledDeclarationBuildsGetRequest) {
  for (uint32_t first : {0u, 1u}) {
    SCOPED_TRACE(first);
    // Each pass needs an empty list. The framework has already called SetUp once and will call
    // TearDown once more, so this order keeps the calls paired.
    TearDown();
    SetUp();
    RequestSpec s = Shape({"T1", "T22"}, -10, first);
    Msg decl = BuildDecl(s);
    Update(decl);
    ASSERT_LE(st.code[0], 0);
    ASSERT_EQ(scan->count, 1);
    const ScanListEntry &e = scan->entries[0];
    EXPECT_EQ(e.frequency, -10);
    EXPECT_EQ(e.listId, 21);
    EXPECT_TRUE(sameServiceAddress(&e.replyDest, &s.declared));
    ChangeFilter &f = filters->filters[0];
    ASSERT_EQ(f.tagCount, 2);
    EXPECT_EQ(f.deadbands[1].kind, 1u);
    // The fixture gives T1 a deadband of 0.5 and T2 one of 1.5; later tests use these numbers to
    // see which tag a deadband came from.
    EXPECT_FLOAT_EQ(f.deadbands[1].value, 1.5f);
    EXPECT_EQ(f.lastValuesSize, 8u);

    ASSERT_NE(built, nullptr);
    EXPECT_EQ(TAVRO_SERVER_TRANSTYPE(built), static_cast<uint32_t>(TAVRO_TT_GET));
    uint32_t items;
    std::memcpy(&items, built + TAVRO_OFF_TPLSIZE, 4);
    // The tag pairs add three template items, 14 + 3 = 17.
    EXPECT_EQ(items, first ? 17u : 14u);
    EXPECT_TRUE(sameServiceAddress(TAVRO_SERVER_REPDEST(built), &s.declared));
    ParsedGet g = ParseGet(built);
    ASSERT_LE(g.code, 0);
    EXPECT_EQ(g.frequency, 10);
    EXPECT_EQ(g.second, 1u);
    EXPECT_EQ(g.fifth, 55u);
    EXPECT_STREQ(g.device, "DEV1");
    EXPECT_EQ(NamesOf(g), (std::vector<std::string>{"T1", "T22"}));

    // Template and body are what a client's GET request for the same tags
    // would carry.
    RequestSpec getSpec = s;
    // A client's GET request states the frequency as a positive number, so the sign is turned
    // before the two are compared.
    getSpec.frequency = 10;
    Msg get = BuildGet(getSpec);
    ASSERT_EQ(get.size(), TAVRO_SERVER_MSGSIZE(built));
    // Only the part after the header is compared. The sizes were asserted equal first, which keeps
    // memcmp inside both messages.
    EXPECT_EQ(std::memcmp(get.p + TAVRO_HDR_SIZE, built + TAVRO_HDR_SIZE,
                          get.size() - TAVRO_HDR_SIZE),
              0);
    // The stored copy is that request, re-addressed.
    EXPECT_EQ(e.requestSize, get.size());
    // Replies to the stored request go to the store, while the entry's own replyDest still holds
    // the address the declaration gave.
    EXPECT_TRUE(sameServiceAddress(TAVRO_SERVER_REPDEST(e.requestCopy), &store));
    EXPECT_TRUE(sameServiceAddress(TAVRO_SERVER_MSGDEST(e.requestCopy), &dlgp));
  }
  auto d = Diag();
  ASSERT_FALSE(d.empty());
  EXPECT_NE(d.back().text.find(" UNSOL "), std::string::npos);
}

TEST_F(DeclarationsTest, RequestsThatChangeNothing) {
  DeclareT1T2();
  char *copy = scan->entries[0].requestCopy;
  RequestSpec other = Shape({"T1"});
  other.listId = 99;
  struct Case {
    const char *what;
    Msg msg;
  };
  // The cases run in turn on the same entry, so each must leave it exactly as it found it. "T" is
  // there because it is the start of T1: a name must match as a whole.
  Case cases[] = {
      {"DECL without tags", BuildDecl(Shape({}))},
      {"CANC without tags", BuildCanc(Shape({}))},
      {"CANC of an unknown list", BuildCanc(other)},
      {"CANC naming no tag of the entry", BuildCanc(Shape({"T3", "T"}))},
      {"DECL with frequency 0 and no entry", BuildDecl([&] {
         RequestSpec s = other;
         s.frequency = 0;
         return s;
       }())},
  };
  for (Case &c : cases) {
    Update(c.msg);
    EXPECT_LE(st.code[0], 0) << c.what;
    EXPECT_EQ(scan->count, 1) << c.what;
    EXPECT_EQ(scan->entries[0].requestCopy, copy) << c.what;
    EXPECT_EQ(filters->filters[0].tagCount, 2) << c.what;
  }
}

// List 21 already belongs to a GET entry with the positive frequency 10. A declaration for the
// same list id is refused, and neither the stored request nor the frequency may change.
TEST_F(DeclarationsTest, DeclarationMayNotChangeGetEntry) {
  RequestSpec s = Shape({"T1"}, 10);
  Msg get = BuildGet(s);
  ASSERT_EQ(AddGet(get, 21, 10), 0);
  char *copy = scan->entries[0].requestCopy;
  Update(BuildDecl(Shape({"T2"})));
  EXPECT_EQ(st.facility[0], 13);
  EXPECT_EQ(st.code[0], kErrDeclarationForGetEntry);
  EXPECT_EQ(scan->entries[0].requestCopy, copy);
  EXPECT_EQ(scan->entries[0].frequency, 10);
}

// A GET request may carry no tags; its entry's stored request then has an
// empty name block at its very end, which a cancel must read as no tags.
TEST_F(DeclarationsTest, CancelOfAGetEntryWithoutTagsChangesNothing) {
  Msg get = BuildGet(Shape({}, 10));
  ASSERT_EQ(AddGet(get, 21, 10), 0);
  char *copy = scan->entries[0].requestCopy;
  const std::vector<std::vector<std::string>> cancels = {{"T1"}, {}};
  for (const std::vector<std::string> &names : cancels) {
    SCOPED_TRACE(names.size());
    Update(BuildCanc(Shape(names)));
    EXPECT_LE(st.code[0], 0) << st.code[0];
    EXPECT_EQ(scan->entries[0].inUse, 1);
    EXPECT_EQ(scan->entries[0].requestCopy, copy);
    EXPECT_EQ(scan->count, 1);
  }
}

TEST_F(DeclarationsTest, CancelOfEveryTagRemovesEntry) {
  DeclareT1T2();
  // Names match in any order and without regard to a leading blank. With no tag left the slot is
  // freed, the count drops to 0 and the filter is emptied.
  Update(BuildCanc(Shape({"T2", " T1"})));
  EXPECT_LE(st.code[0], 0);
  EXPECT_EQ(scan->entries[0].inUse, 0);
  EXPECT_EQ(scan->count, 0);
  EXPECT_EQ(filters->filters[0].tagCount, 0);
}

TEST_F(DeclarationsTest, CancelOfSomeTagsKeepsTheOthersWithTheirFilter) {
  RequestSpec s = Shape({"A", "B", "C"});
  // A struct of two members: two floats for A and B, then one string of six bytes for C. The last
  // values therefore take 2 * 4 + 6 = 14 bytes.
  s.tags.tpl = {{TAVRO_DT_STRUCT, 0, 2, 1},
                {TAVRO_DT_FLOAT, 0, 4, 2},
                {TAVRO_DT_STRING, 0, 6, 1}};
  Update(BuildDecl(s));
  ASSERT_LE(st.code[0], 0);
  ChangeFilter &f = filters->filters[0];
  ASSERT_EQ(f.lastValuesSize, 14u);
  // The literal is split after \x08 because a hex escape takes in every hex digit that follows,
  // and "abcdef" consists of nothing else. A holds bytes 1 to 4, B bytes 5 to 8 and C the letters.
  std::memcpy(f.lastValues, "\x01\x02\x03\x04\x05\x06\x07\x08" "abcdef", 14);
  for (int i = 0; i < 9; ++i) f.lastStatuses[i] = 10 + i;
  f.firstReplyDone = 1;

  Update(BuildCanc(Shape({"A"})));
  ASSERT_LE(st.code[0], 0);
  ASSERT_EQ(f.tagCount, 2);
  EXPECT_EQ(f.firstReplyDone, 1);
  // Without the four bytes of A, 10 of the 14 remain, and the values of B and C move to the front.
  // Their statuses move by three places, so 13 is now first and 18 is sixth.
  ASSERT_EQ(f.lastValuesSize, 10u);
  EXPECT_EQ(std::memcmp(f.lastValues, "\x05\x06\x07\x08" "abcdef", 10), 0);
  EXPECT_EQ(f.lastStatuses[0], 13u);
  EXPECT_EQ(f.lastStatuses[5], 18u);
  // The deadband of B moves from index 1 to index 0 along with its tag.
  EXPECT_FLOAT_EQ(f.deadbands[0].value, 1.5f);
  ParsedGet g = ParseGet(scan->entries[0].requestCopy);
  ASSERT_LE(g.code, 0);
  EXPECT_EQ(NamesOf(g), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(g.frequency, 10);
  // The struct still has two members, since only the repeat count of the float item went from 2 to
  // 1. An item goes away when its last tag does.
  EXPECT_EQ(g.tpl[0].size, 2u);
  EXPECT_EQ(g.tpl[1].count, 1u) << "one float left";
  EXPECT_EQ(g.tpl[2].type, TAVRO_DT_STRING);

  // Cancelling the string member drops its template item.
  Update(BuildCanc(Shape({"C"})));
  ASSERT_LE(st.code[0], 0);
  g = ParseGet(scan->entries[0].requestCopy);
  ASSERT_LE(g.code, 0);
  EXPECT_EQ(g.tpl[0].size, 1u);
  EXPECT_EQ(NamesOf(g), (std::vector<std::string>{"B"}));
}

// Naming all the tags again leaves no old tag to keep, so the filter is reset with zero statuses
// and firstReplyDone 0. The tags take the order of the new declaration.
TEST_F(DeclarationsTest, RedeclaringEveryTagStartsAnew) {
  DeclareT1T2();
  RequestSpec s = Shape({"T2", "T1"}, -30);
  s.tags.deadbands[0] = {2, 9.0f};
  Update(BuildDecl(s));
  ASSERT_LE(st.code[0], 0);
  ASSERT_EQ(scan->count, 1);
  EXPECT_EQ(scan->entries[0].frequency, -30);
  ChangeFilter &f = filters->filters[0];
  ASSERT_EQ(f.tagCount, 2);
  EXPECT_EQ(f.firstReplyDone, 0);
  EXPECT_EQ(f.deadbands[0].kind, 2u);
  EXPECT_EQ(f.lastStatuses[0], 0u);
  ParsedGet g = ParseGet(scan->entries[0].requestCopy);
  EXPECT_EQ(NamesOf(g), (std::vector<std::string>{"T2", "T1"}));
  EXPECT_EQ(g.frequency, 30);
}

TEST_F(DeclarationsTest, AddedTagsFollowKeptOnesWithTheirFilter) {
  DeclareT1T2();
  char *oldCopy = scan->entries[0].requestCopy;
  // T2 is already in the entry and LONGER_NAME is new. Only T1 is kept, and both declared tags
  // follow it with their new deadbands, which gives three tags and 3 * 4 = 12 bytes of values.
  RequestSpec s = Shape({"T2", "LONGER_NAME"}, -20);
  s.tags.deadbands[0] = {2, 7.0f};
  s.tags.deadbands[1] = {1, 8.0f};
  Update(BuildDecl(s));
  ASSERT_LE(st.code[0], 0);
  EXPECT_NE(scan->entries[0].requestCopy, oldCopy);
  EXPECT_EQ(scan->entries[0].frequency, -20);
  ChangeFilter &f = filters->filters[0];
  ASSERT_EQ(f.tagCount, 3);
  EXPECT_EQ(f.firstReplyDone, 1) << "the next reply is compared with the kept values";
  ASSERT_EQ(f.lastValuesSize, 12u);
  float v[3];
  std::memcpy(v, f.lastValues, sizeof v);
  EXPECT_FLOAT_EQ(v[0], 1.5f) << "T1 keeps its last value";
  EXPECT_FLOAT_EQ(v[1], 0.0f);
  EXPECT_FLOAT_EQ(v[2], 0.0f);
  EXPECT_EQ(f.lastStatuses[0], 10u);
  // Indexes 0 to 2 are the statuses of T1, so 12 is its last one and index 3 is the first of T2.
  EXPECT_EQ(f.lastStatuses[2], 12u);
  EXPECT_EQ(f.lastStatuses[3], 0u) << "re-declared T2 starts with zero statuses";
  EXPECT_FLOAT_EQ(f.deadbands[0].value, 0.5f);
  EXPECT_FLOAT_EQ(f.deadbands[1].value, 7.0f);
  EXPECT_FLOAT_EQ(f.deadbands[2].value, 8.0f);

  ParsedGet g = ParseGet(scan->entries[0].requestCopy);
  ASSERT_LE(g.code, 0) << "the merged request parses, names at the wider width";
  EXPECT_EQ(NamesOf(g), (std::vector<std::string>{"T1", "T2", "LONGER_NAME"}));
  EXPECT_EQ(g.tpl[0].size, 2u);
  EXPECT_EQ(g.frequency, 20);
  EXPECT_TRUE(sameServiceAddress(&scan->entries[0].replyDest, &s.declared));

  // A later cancel finds the blank-padded names.
  Update(BuildCanc(Shape({"T1", "LONGER_NAME"})));
  ASSERT_LE(st.code[0], 0);
  g = ParseGet(scan->entries[0].requestCopy);
  EXPECT_EQ(NamesOf(g), (std::vector<std::string>{"T2"}));
}

TEST_F(DeclarationsTest, TagPairsAreKeptThroughMerges) {
  Update(BuildDecl(Shape({"T1"}, -10, 1)));
  ASSERT_LE(st.code[0], 0);
  Update(BuildDecl(Shape({"T2"}, -10, 1)));
  ASSERT_LE(st.code[0], 0);
  ParsedGet g = ParseGet(scan->entries[0].requestCopy);
  ASSERT_LE(g.code, 0);
  ASSERT_NE(g.pairs, nullptr);
  EXPECT_EQ(g.pairs[0], 100u);
  // Each tag has two numbers, so the pair of T2 starts at index 2. The fixture numbers tags within
  // a declaration, which is why both pairs start with 100.
  EXPECT_EQ(g.pairs[2], 100u) << "T2 was tag 0 of its declaration";
  uint32_t items;
  std::memcpy(&items, scan->entries[0].requestCopy + TAVRO_OFF_TPLSIZE, 4);
  EXPECT_EQ(items, 17u);
}

TEST_F(DeclarationsTest, BadRequestsAreRefusedWithoutReadingOutside) {
  DeclareT1T2();
  Msg decl = BuildDecl(Shape({"T3"}));
  struct Case {
    const char *what;
    uint32_t size;  // bytes the request holds (and its size field says)
    int32_t code;
  } cases[] = {
      {"cut inside the names", decl.size() - 2, kErrDeclareNotParsed},
      {"cut inside the template", TAVRO_HDR_SIZE + 20, kErrDeclareNotParsed},
      {"no body", TAVRO_HDR_SIZE, kErrDeclareNotParsed},
      {"shorter than a header", 200, kErrShortRequest},
  };
  for (const Case &c : cases) {
    // The copy holds exactly c.size bytes, so a read beyond the claimed size would leave the
    // allocation, where a memory checker can see it.
    std::vector<char> bytes(decl.p, decl.p + c.size);
    // The size field is made to agree with the shortened buffer; otherwise the request would claim
    // bytes that are not there.
    std::memcpy(bytes.data() + TAVRO_OFF_SIZE, &c.size, 4);
    updateScanList(bytes.data(), scan, filters, &dlgp, &store, 0, &built, 0, &st);
    EXPECT_EQ(st.code[0], c.code) << c.what;
    EXPECT_EQ(filters->filters[0].tagCount, 2) << c.what;
  }
  Msg get = BuildGet(Shape({"T1"}, 10));
  // This request is well formed but of the wrong kind, so it gets a code of its own.
  Update(get);
  EXPECT_EQ(st.code[0], kErrNotDeclareOrCancel);
}

TEST_F(DeclarationsTest, StoredCopyClaimingMoreThanItHoldsIsRefused) {
  DeclareT1T2();
  // The copy's size field says more than the bytes kept for it (a damaged
  // list file): the rebuild must not read past the copy.
  ScanListEntry &e = scan->entries[0];
  // The field in the copy now claims 64 bytes more than the entry's requestSize. Both a
  // declaration and a cancel have to read the stored request, and both must refuse it.
  uint32_t claimed = e.requestSize + 64;
  std::memcpy(e.requestCopy + TAVRO_OFF_SIZE, &claimed, 4);
  Update(BuildDecl(Shape({"T3"})));
  EXPECT_EQ(st.code[0], kErrStoredRequestNotParsed);
  Update(BuildCanc(Shape({"T1"})));
  EXPECT_EQ(st.code[0], kErrStoredRequestNotParsed);
  EXPECT_EQ(filters->filters[0].tagCount, 2);
  e.requestSize = 100;  // shorter than a header
  Update(BuildCanc(Shape({"T1"})));
  EXPECT_EQ(st.code[0], kErrStoredRequestNotParsed);
  // Puts the true size back, since claimed was that size plus 64.
  e.requestSize = claimed - 64;
}

TEST_F(DeclarationsTest, FailedAllocationInReplacementKeepsEntry) {
  DeclareT1T2();
  char *copy = scan->entries[0].requestCopy;
  // Points into the filter's block as it was before the updates. Reading 1.5 through it later
  // shows that a failed update left that block in place.
  float *values = reinterpret_cast<float *>(filters->filters[0].lastValues);
  Msg decl = BuildDecl(Shape({"T3"}));
  // Past the merge buffers and the built message, each of the four
  // allocations of the replacement fails in turn.
  int failures = 0;
  // n is the number of allocations that succeed before one fails, so 0 fails the very first. The
  // counter is below zero once the failure has happened; if it is not, the call ended before
  // reaching it.
  for (int n = 0; n < 16; ++n) {
    gListAllocFailAfter = n;
    Update(decl);
    bool allocated = gListAllocFailAfter < 0;
    // Turns the failure off, so that allocations outside the call under test succeed.
    gListAllocFailAfter = -1;
    if (!allocated) break;  // the call needed fewer allocations than n
    // An update that succeeded has replaced the entry, and the checks below would no longer apply.
    if (!tavro_failed(&st)) break;
    ++failures;
    EXPECT_TRUE(st.code[0] == kErrUpdateNoMemory || st.code[0] == kErrTagListsNotMerged)
        << st.code[0];
    ASSERT_EQ(scan->entries[0].requestCopy, copy) << n;
    EXPECT_EQ(filters->filters[0].tagCount, 2);
    EXPECT_FLOAT_EQ(values[0], 1.5f);
  }
  // Guards against a loop that ended early without having tested the replacement's allocations.
  EXPECT_GE(failures, 4);
}

TEST_F(DeclarationsTest, MissingArgumentsChangeNothing) {
  Msg decl = BuildDecl(Shape({"T1"}));
  // Without a place for the built message or for the status, the call must leave the list empty. A
  // missing scan list, tried last, is reported as a bad argument.
  updateScanList(decl.p, scan, filters, &dlgp, &store, 0, nullptr, 0, &st);
  updateScanList(decl.p, scan, filters, &dlgp, &store, 0, &built, 0, nullptr);
  EXPECT_EQ(scan->count, 0);
  updateScanList(decl.p, nullptr, filters, &dlgp, &store, 0, &built, 0, &st);
  EXPECT_EQ(st.code[0], kErrArgument);
}

}  // namespace
