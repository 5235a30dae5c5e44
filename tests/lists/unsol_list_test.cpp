// The unsol list: keys, replacement, the count and full tables.
#include "lists/unsol_list.h"
#include "lists/unsol_list_testing.h"

#include "lists/list_codes.h"
#include "lists/list_index.h"
#include "lists/service_address.h"
#include "tests/lists/list_fixture.h"

namespace {

// Builds the messages whose source, together with the list ID, decides which entry an add replaces
// or a find returns. Decl's default source is client1/CLI; tests pass another one when the key
// must differ.
class UnsolListTest : public ListTest {
 protected:
  Msg Decl(int32_t listId, ServiceAddress source = MakeAddress("client1", "CLI")) {
    RequestSpec s;
    s.listId = listId;
    s.frequency = 0;
    s.source = source;
    s.tags = Tags({"T1"});
    return BuildDecl(s);
  }
};

TEST_F(UnsolListTest, KeyIsListIdUpToSignAndSource) {
  ServiceAddress declared = MakeAddress("client1", "CLI_UNS");
  ServiceAddress later = MakeAddress("client1", "CLI_UNS2");
  Msg a = Decl(12), b = Decl(-12), other = Decl(12, MakeAddress("client2.plant", "CLI"));
  addUnsolListEntry(unsol, 12, &dlgp, &declared, a.p, 0, &st);
  // Same source and 12 against -12, so this hits slot 0 again although the declared address
  // differs: that address is stored with the entry but is no part of the key.
  addUnsolListEntry(unsol, -12, &dlgp, &later, b.p, 1, &st);
  EXPECT_LE(st.code[0], 0);
  EXPECT_EQ(unsol->count, 1);
  const UnsolListEntry &e = unsol->entries[0];
  EXPECT_EQ(e.listId, -12) << "the replaced entry takes the new sign";
  EXPECT_TRUE(sameServiceAddress(&e.declared, &later));
  EXPECT_EQ(e.collaborative, 1);
  addUnsolListEntry(unsol, 12, &dlgp, &declared, other.p, 0, &st);
  EXPECT_EQ(unsol->count, 2);
  EXPECT_EQ(findUnsolListEntry(unsol, 12, other.p), 1);
  EXPECT_EQ(findUnsolListEntry(unsol, 12, a.p), 0);
  Msg unknown = Decl(13);
  EXPECT_EQ(findUnsolListEntry(unsol, 13, unknown.p), -1);
}

TEST_F(UnsolListTest, FreeSlotIsReusedAndCountSetFromSlot) {
  ServiceAddress declared = MakeAddress("client1", "CLI_UNS");
  unsol->entries[0].inUse = 1;
  unsol->entries[0].listId = 99;
  unsol->count = 0;  // empty range: all slots are searched
  reindexUnsolList(unsol);  // written directly
  Msg a = Decl(1);
  addUnsolListEntry(unsol, 1, &dlgp, &declared, a.p, 0, &st);
  EXPECT_EQ(unsol->entries[1].inUse, 1);
  // Slot 1 was filled, so the count goes from 0 to slot + 1 = 2; adding one to the old count would
  // have given 1.
  EXPECT_EQ(unsol->count, 2);
  unsol->entries[0].inUse = 0;
  noteUnsolListSlot(unsol, 0);
  Msg b = Decl(2);
  addUnsolListEntry(unsol, 2, &dlgp, &declared, b.p, 0, &st);
  EXPECT_EQ(unsol->entries[0].listId, 2);
  // Filling slot 0 must not pull the count down to 0 + 1, or slot 1 would fall out of the range.
  EXPECT_EQ(unsol->count, 2);
}

TEST_F(UnsolListTest, FullTableRefusesWithoutOverwriting) {
  ServiceAddress declared = MakeAddress("client1", "CLI_UNS");
  for (int32_t i = 0; i < kMaxListCount; ++i) {
    unsol->entries[i].inUse = 1;
    unsol->entries[i].listId = 100000 + i;
    // The same source as Decl's default, so the replacement below can match by key.
    unsol->entries[i].reqSource = MakeAddress("client1", "CLI");
  }
  unsol->count = kMaxListCount;
  Msg a = Decl(1);
  addUnsolListEntry(unsol, 1, &dlgp, &declared, a.p, 0, &st);
  EXPECT_EQ(st.facility[0], 13);
  EXPECT_EQ(st.code[0], kErrUnsolListFull);
  EXPECT_EQ(unsol->count, kMaxListCount);
  // One past the last usable slot: a refused add that still wrote its entry would show here.
  EXPECT_EQ(unsol->entries[kMaxListCount].inUse, 0);
  // 100007 without its sign is the ID in slot 7 (100000 + 7), so no free slot is needed.
  Msg again = Decl(-100007);
  addUnsolListEntry(unsol, -100007, &dlgp, &declared, again.p, 0, &st);
  EXPECT_LE(st.code[0], 0) << "replacing still works";
  EXPECT_EQ(unsol->entries[7].listId, -100007);
}

}  // namespace
