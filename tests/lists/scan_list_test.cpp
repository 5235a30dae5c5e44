// The scan list: keys, replacement, re-addressing, the count rules, full
// tables and failed allocations.
#include "lists/scan_list.h"

#include "lists/list_codes.h"
#include "tests/lists/list_fixture.h"
#include "lists/service_address.h"

namespace {

// Exercises adding, finding and removing scan list entries, together with the change filters kept
// beside them. Requests are built with Get, handed to AddGet or addScanListEntry, and the result
// is then read straight from scan->entries, filters->filters and the status block st. The slot
// number an add returns is the index into both tables, so entry 0 goes with filter 0. An add first
// looks for an entry with the same key and otherwise takes the lowest free slot, so the expected
// indexes follow from the order of the calls.
class ScanListTest : public ListTest {
 protected:
  RequestSpec request;
  void SetUp() override {
    // This override hides the base fixture's SetUp, which would not run unless called here.
    ListTest::SetUp();
    request.tags = Tags({"T1", "T2"});
  }
  // Works on a copy of request, so the id and source set here do not carry over into later
  // messages, while the tags and reply address stay common to them.
  Msg Get(int32_t listId, ServiceAddress source = MakeAddress("client1", "CLI")) {
    RequestSpec s = request;
    s.listId = listId;
    s.source = source;
    return BuildGet(s);
  }
};

TEST_F(ScanListTest, KeyIsListIdUpToSignAndSource) {
  Msg a = Get(7), b = Get(-7), other = Get(7, MakeAddress("client2", "CLI"));
  EXPECT_EQ(AddGet(a, 7, 10), 0);
  EXPECT_EQ(AddGet(b, -7, 20), 0) << "-7 from the same source replaces 7";
  EXPECT_EQ(scan->entries[0].listId, -7);
  EXPECT_EQ(scan->entries[0].frequency, 20);
  EXPECT_EQ(AddGet(other, 7, 10), 1) << "another source makes another entry";
  EXPECT_EQ(scan->count, 2);
  EXPECT_EQ(findScanListEntry(scan, 7, other.p, &st), 1);
  // Entry 0 now holds -7, yet message a was built with 7: the sign makes no difference on either
  // side.
  EXPECT_EQ(findScanListEntry(scan, -7, a.p, &st), 0);
  EXPECT_EQ(findScanListEntry(scan, 8, a.p, &st), -1);
  // A miss is reported by the -1 alone; unlike a failed removal it leaves no error code.
  EXPECT_LE(st.code[0], 0);
  // The node name counts only up to its first dot, so the qualified name finds the entry stored
  // for client1.
  Msg dotted = Get(7, MakeAddress("client1.plant.example", "CLI"));
  EXPECT_EQ(findScanListEntry(scan, 7, dotted.p, &st), 0);
  // The service name is compared with its case, so cli does not find CLI.
  Msg lower = Get(7, MakeAddress("client1", "cli"));
  EXPECT_EQ(findScanListEntry(scan, 7, lower.p, &st), -1);
}

TEST_F(ScanListTest, EntryKeepsReaddressedCopy) {
  Msg m = Get(7);
  ASSERT_EQ(AddGet(m, 7, 10), 0);
  const ScanListEntry &e = scan->entries[0];
  ASSERT_EQ(e.inUse, 1);
  EXPECT_EQ(e.requestSize, m.size());
  EXPECT_NE(e.requestCopy, m.p);
  // The copy is turned round: replies to it go to the store and the message itself to the DLGP
  // service. The client's own addresses survive only in replyDest and reqSource of the entry.
  EXPECT_TRUE(sameServiceAddress(TAVRO_SERVER_REPDEST(e.requestCopy), &store));
  EXPECT_TRUE(sameServiceAddress(TAVRO_SERVER_MSGDEST(e.requestCopy), &dlgp));
  EXPECT_TRUE(sameServiceAddress(&e.replyDest, &request.replyTo));
  EXPECT_TRUE(sameServiceAddress(&e.reqSource, &request.source));
  // Re-addressing touches the header alone; everything after TAVRO_HDR_SIZE must match the request
  // byte for byte.
  EXPECT_EQ(std::memcmp(e.requestCopy + TAVRO_HDR_SIZE, m.p + TAVRO_HDR_SIZE,
                        m.size() - TAVRO_HDR_SIZE),
            0);
  EXPECT_EQ(filters->filters[0].tagCount, 0) << "a plain GET has no filter";
}

TEST_F(ScanListTest, ScannerRequestKeepsReplyDestinationOfExistingEntry) {
  Msg first = Get(7);
  ASSERT_EQ(AddGet(first, 7, 10), 0);
  RequestSpec s = request;
  s.replyTo = gProcess.scannerAddress;
  Msg fromScanner = BuildGet(s);
  // The flag is both input and output: it goes in as 1 and comes back as 0 when no entry existed
  // for the key.
  int32_t flag = 1;
  addScanListEntry(scan, filters, 7, 10, &dlgp, &store, fromScanner.p, &flag, 0, 0, nullptr, 0,
                   &st);
  EXPECT_EQ(flag, 1);
  // Had the scanner's address been taken over here, the client that made the entry would no longer
  // be the one replied to.
  EXPECT_TRUE(sameServiceAddress(&scan->entries[0].replyDest, &request.replyTo));

  // No entry yet: the flag drops and the request goes to the DLGP service.
  s.listId = 9;
  Msg fresh = BuildGet(s);
  flag = 1;
  int32_t slot = addScanListEntry(scan, filters, 9, 10, &dlgp, &store, fresh.p, &flag, 0, 0,
                                  nullptr, 0, &st);
  EXPECT_EQ(flag, 0);
  // The caller's own message is re-addressed here, not just the copy in the entry.
  EXPECT_TRUE(sameServiceAddress(TAVRO_SERVER_MSGDEST(fresh.p), &dlgp));
  // With no earlier entry there is no client address to keep, so the scanner's own is stored.
  EXPECT_TRUE(sameServiceAddress(&scan->entries[slot].replyDest, &gProcess.scannerAddress));
}

TEST_F(ScanListTest, ReplacementClearsChangeFilter) {
  Msg m = Get(7);
  TavroDeadband db[2] = {{1, 1.0f}, {2, 5.0f}};
  int32_t flag = 0;
  ASSERT_EQ(addScanListEntry(scan, filters, 7, -10, &dlgp, &store, m.p, &flag, 0, 2, db, 0, &st),
            0);
  ChangeFilter &f = filters->filters[0];
  ASSERT_EQ(f.tagCount, 2);
  EXPECT_EQ(f.deadbands[1].kind, 2u);
  EXPECT_EQ(f.lastValuesSize, 8u) << "two floats";
  // Set by hand so that the check for 0 below shows a real reset and not just the initial value.
  f.firstReplyDone = 1;
  // The same key lands in slot 0 again, and this request brings no deadbands, so the old filter
  // must go with its arrays.
  ASSERT_EQ(AddGet(m, 7, 10), 0);
  EXPECT_EQ(f.tagCount, 0);
  EXPECT_EQ(f.firstReplyDone, 0);
  EXPECT_EQ(f.deadbands, nullptr);
  EXPECT_EQ(f.lastValues, nullptr);
}

TEST_F(ScanListTest, RemovalLowersCountByOneOrToZero) {
  std::vector<Msg> m;
  for (int i = 0; i < 4; ++i) {
    m.push_back(Get(10 + i));
    ASSERT_EQ(AddGet(m.back(), 10 + i, 10), i);
  }
  // Ids 10 to 13 sit in slots 0 to 3, so this frees slot 2 while slot 3 above it is still in use.
  removeScanListEntry(scan, filters, 12, m[2].p, &st);
  EXPECT_EQ(scan->count, 4) << "a free slot inside the range stays counted";
  // Slot 3 is the last counted one, so the count goes from 4 to 3. It does not go on to 2,
  // although slot 2 is free as well.
  removeScanListEntry(scan, filters, 13, m[3].p, &st);
  EXPECT_EQ(scan->count, 3) << "only by one although slot 2 is free";
  EXPECT_EQ(scan->entries[3].inUse, 0);
  EXPECT_EQ(scan->entries[3].requestCopy, nullptr);
  removeScanListEntry(scan, filters, -10, m[0].p, &st);
  EXPECT_EQ(scan->count, 3);
  // Slot 1 was the last one in use, so the count drops from 3 straight to 0, not to 2.
  removeScanListEntry(scan, filters, 11, m[1].p, &st);
  EXPECT_EQ(scan->count, 0) << "the only entry left is gone";
  EXPECT_LE(st.code[0], 0);

  // Removing the same key twice is an error, reported through st.
  removeScanListEntry(scan, filters, 11, m[1].p, &st);
  EXPECT_EQ(st.facility[0], 13);
  EXPECT_EQ(st.code[0], kErrScanEntryNotFound);
}

TEST_F(ScanListTest, FreeSlotIsReused) {
  Msg a = Get(1), b = Get(2), c = Get(3);
  AddGet(a, 1, 10);
  AddGet(b, 2, 10);
  removeScanListEntry(scan, filters, 1, a.p, &st);
  // Slot 0 was freed inside the counted range, so it is taken before slot 2 and the count stays at
  // 2.
  EXPECT_EQ(AddGet(c, 3, 10), 0);
  EXPECT_EQ(scan->count, 2);
}

TEST_F(ScanListTest, FullTableRefusesWithoutOverwriting) {
  Msg m = Get(1);
  // Every counted slot in use: the list ids differ, the source is one.
  for (int32_t i = 0; i < kMaxListCount; ++i) {
    ScanListEntry &e = scan->entries[i];
    // Ids from 100000 up cannot match list id 1, so the add below finds neither its key nor a free
    // slot.
    e.listId = 100000 + i;
    e.reqSource = request.source;
    e.inUse = 1;
  }
  scan->count = kMaxListCount;
  EXPECT_EQ(AddGet(m, 1, 10), -1);
  EXPECT_EQ(st.facility[0], 13);
  EXPECT_EQ(st.code[0], kErrScanListFull);
  EXPECT_EQ(scan->count, kMaxListCount);
  // The array reaches at least one slot past the limit, and a refused add must not spill into it.
  EXPECT_EQ(scan->entries[kMaxListCount].inUse, 0);
  // A replacement still works in a full table.
  EXPECT_EQ(AddGet(m, 100005, 10), 5);
  // Id 100005 was put into slot 5 (100000 + 5), so the key matches and no free slot is needed.
  EXPECT_LE(st.code[0], 0);
  for (int32_t i = 0; i < kMaxListCount; ++i)
    if (i != 5) scan->entries[i].inUse = 0;
}

TEST_F(ScanListTest, FailedAllocationKeepsReplacedEntryWhole) {
  Msg old = Get(7);
  TavroDeadband db[2] = {{1, 1.0f}, {1, 2.0f}};
  int32_t flag = 0;
  ASSERT_EQ(addScanListEntry(scan, filters, 7, -10, &dlgp, &store, old.p, &flag, 0, 2, db, 0, &st),
            0);
  // Remembered so that the loop can tell the old copy from a new one by its pointer.
  char *copy = scan->entries[0].requestCopy;
  RequestSpec s = request;
  s.tags = Tags({"A", "B", "C"});
  Msg next = BuildGet(s);
  // Each allocation of the replacement fails in turn: request copy, then
  // each filter array.
  for (int n = 0; n < 4; ++n) {
    // Lets n allocations succeed and fails the next one, so 0 hits the request copy and higher
    // values the filter arrays.
    gListAllocFailAfter = n;
    // The slot number comes back even though the replacement failed; only the status tells of it.
    EXPECT_EQ(addScanListEntry(scan, filters, 7, -10, &dlgp, &store, next.p, &flag, 0, 3, db, 0,
                               &st),
              0);
    EXPECT_EQ(st.code[0], kErrNoMemory) << n;
    const ScanListEntry &e = scan->entries[0];
    EXPECT_EQ(e.inUse, 1);
    EXPECT_EQ(e.requestCopy, copy) << "old request kept";
    // Two is the old filter's tag count; the refused request asked for three.
    EXPECT_EQ(filters->filters[0].tagCount, 2);
    EXPECT_NE(filters->filters[0].deadbands, nullptr);
  }
  // A new slot whose copy cannot be made stays free (and counted).
  gListAllocFailAfter = 0;
  Msg other = Get(8);
  // Slot 1 is returned although nothing was stored there, so a caller must look at the status
  // before using the slot.
  EXPECT_EQ(AddGet(other, 8, 10), 1);
  EXPECT_EQ(st.code[0], kErrNoMemory);
  EXPECT_EQ(scan->entries[1].inUse, 0);
  EXPECT_EQ(findScanListEntry(scan, 8, other.p, &st), -1);
}

TEST_F(ScanListTest, RequestShorterThanHeaderIsRefused) {
  Msg m = Get(7);
  // A full-length buffer whose size field is then overwritten: the request claims 100 bytes, less
  // than a header, while the memory behind it stays complete.
  std::vector<char> shortMsg(m.p, m.p + m.size());
  uint32_t tiny = 100;
  std::memcpy(shortMsg.data() + TAVRO_OFF_SIZE, &tiny, 4);
  int32_t flag = 0;
  EXPECT_EQ(addScanListEntry(scan, filters, 7, 10, &dlgp, &store, shortMsg.data(), &flag, 0, 0,
                             nullptr, 0, &st),
            -1);
  EXPECT_EQ(st.code[0], kErrShortRequest);
  // The size is rejected before a slot is counted.
  EXPECT_EQ(scan->count, 0);
}

struct SameCase {
  const char *nodeA, *serviceA, *nodeB, *serviceB;
  int same;
};

TEST(SameServiceAddress, Cases) {
  const SameCase cases[] = {
      {"node1", "SVC", "node1", "SVC", 1},
      {"node1", "SVC", "node1.plant.example", "SVC", 1},
      {"node1.a", "SVC", "node1.b", "SVC", 1},
      {"node1", "SVC", "NODE1", "SVC", 0},
      {"node1", "SVC", "node1", "svc", 0},
      {"node1", "SVC", "node2", "SVC", 0},
      {"node1", "SVC", "node10", "SVC", 0},
      {"", "SVC", ".x", "SVC", 1},
      {"node1", "SVC", "node1", "SVC2", 0},
  };
  for (const SameCase &c : cases) {
    ServiceAddress a = MakeAddress(c.nodeA, c.serviceA), b = MakeAddress(c.nodeB, c.serviceB);
    EXPECT_EQ(sameServiceAddress(&a, &b), c.same) << c.nodeA << "/" << c.serviceA << " vs "
                                                  << c.nodeB << "/" << c.serviceB;
    // The comparison must not depend on which address comes first.
    EXPECT_EQ(sameServiceAddress(&b, &a), c.same);
  }
  // Node names count up to 31 characters; service names to all 32, with
  // no terminator needed.
  ServiceAddress a{}, b{};
  std::memset(a.node, 'n', 32);
  std::memset(b.node, 'n', 31);
  // Index 31 is the 32nd character, one past those compared in a node name, so this difference
  // does not count; the same position in the service name does.
  b.node[31] = 'x';
  std::memset(a.service, 's', 32);
  std::memset(b.service, 's', 32);
  EXPECT_EQ(sameServiceAddress(&a, &b), 1);
  b.service[31] = 't';
  EXPECT_EQ(sameServiceAddress(&a, &b), 0);
  // A null address equals nothing and is not dereferenced.
  EXPECT_EQ(sameServiceAddress(nullptr, &b), 0);
}

}  // namespace
