// Store commands of MSG notifications: the size and source checks, and the
// removal of a client's store files across the collaborative.
#include <fstream>

#include "base/log_throttle.h"
#include "core/notification_handlers.h"
#include "core_fixture.h"
#include "lists/list_files.h"
#include "lists/store_file_name.h"
#include "lists/list_index.h"

namespace {

// Sends store commands to HandleStoreCommand and checks whether entries of the global gStoreList
// survive, what is logged and what is saved. StoreCommand builds a message with a client address
// as payload and returns it as a vector, so callers have nothing to free; AddEntry fills the list
// beforehand and Listed asks for an entry afterwards. The payload size is a parameter so that
// wrong sizes can be sent. Refusal lines are limited per sender through gSenderLog, which has to
// be reset when several cases share a sender and each expects its line.
std::vector<char> StoreCommand(uint32_t command, const ServiceAddress &from,
                               const ServiceAddress &client, uint32_t payloadSize) {
  std::vector<char> payload(payloadSize, 0);
  // Copies no more than the payload holds, so a size smaller than the address cuts the address
  // short; a larger payload keeps zeros after it.
  std::memcpy(payload.data(), &client, std::min<size_t>(sizeof client, payloadSize));
  TavroAddressing a{};
  a.msg_src = from;
  a.req_src = from;
  a.msg_dest = MakeAddress("NODE1", "MYSVC_ST");
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_BLD_STORE_CMD(&a, command, payload.data(), payloadSize, &msg, &blk);
  EXPECT_LE(blk.code[0], 0);
  std::vector<char> out(msg, msg + TAVRO_SERVER_MSGSIZE(msg));
  TAVRO_SERVER_FREEMSG(msg);
  return out;
}

class StoreCommandTest : public CoreTest {
 protected:
  void AddEntry(int32_t slot, const char *node, const char *service) {
    StoreListEntry &e = gStoreList.entries[slot];
    std::memset(&e, 0, sizeof e);
    e.msgDest = MakeAddress(node, service);
    std::snprintf(e.FileName, sizeof e.FileName, "%s", MakeStoreFileName(&e.msgDest));
    e.FileHandle = -1;
    e.existsInList = 1;
    e.existsInDisk = 1;
    gStoreList.count = std::max(gStoreList.count, slot + 1);
    noteStoreListSlot(&gStoreList, slot);
  }
  bool Listed(const char *node, const char *service) {
    ServiceAddress a = MakeAddress(node, service);
    return findStoreListEntry(&gStoreList, &a, nullptr) >= 0;
  }
};

TEST_F(StoreCommandTest, SizeAndSourceChecksChangeNothing) {
  AddEntry(0, "CLIENTNODE", "CLIENT");
  struct Case {
    uint32_t command;
    ServiceAddress from;
    uint32_t payload;
    // The sizes in the expected lines are four more than the payload: 63 gives size=67, and 65
    // gives 69 where 68 is wanted. Null means that no line is checked, only that the entry is
    // still there.
    const char *line;
  } cases[] = {
      {TAVRO_CMD_REMOVE_STORE_FILE, gProcess.forwardAddress, 63, "Size error in notification, size=67"},
      {TAVRO_CMD_REMOVE_STORE_FILE, gProcess.storeAddress, 64,
       "Unexpected notification from MYSVC_ST on node NODE1"},
      {TAVRO_CMD_CLEANUP_STORE_FILE, kClient, 65,
       "Store File Clean-Up: Size error in notification, size=69 != 68"},
      // Another client, or the store service itself, cleans up no one
      // else's queues.
      {TAVRO_CMD_CLEANUP_STORE_FILE, MakeAddress("CLIENTNODE", "OTHER"), 64,
       "Store File Clean-Up: ignored from OTHER on node CLIENTNODE: it may clean up only its "
       "own store files, not those of CLIENTNODE:CLIENT"},
      {TAVRO_CMD_CLEANUP_STORE_FILE, gProcess.storeAddress, 64,
       "Store File Clean-Up: ignored from MYSVC_ST on node NODE1"},
      {TAVRO_CMD_STORE_CONFIGURATION, gProcess.forwardAddress, 64, nullptr},
      {TAVRO_CMD_NEW_STORE_FILE, gProcess.forwardAddress, 64, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    log_.Clear();
    ResetSenderLog(&gSenderLog);  // rows share senders: each row's line is due
    std::vector<char> m = StoreCommand(c.command, c.from, kClient, c.payload);
    HandleStoreCommand(m.data());
    if (c.line) {
      EXPECT_EQ(log_.Count(c.line), 1) << log_.All();
    }
    // No row may remove the entry, which is why adding it once before the loop is enough.
    EXPECT_TRUE(Listed("CLIENTNODE", "CLIENT"));
  }
}

TEST_F(StoreCommandTest, RemoveFromTheForwardServiceFreesTheEntryAndSaves) {
  AddEntry(0, "CLIENTNODE", "CLIENT");
  AddEntry(1, "OTHER", "CLIENT");
  std::vector<char> m =
      StoreCommand(TAVRO_CMD_REMOVE_STORE_FILE, gProcess.forwardAddress, kClient, 64);
  HandleStoreCommand(m.data());
  EXPECT_FALSE(Listed("CLIENTNODE", "CLIENT"));
  EXPECT_TRUE(Listed("OTHER", "CLIENT"));
  StoreListTable *loaded = new StoreListTable;
  // The table comes from plain new, so it is cleared before the load fills it.
  clearStoreList(loaded);
  StatusBlock blk;
  loadStoreList(loaded, storeListFileName(&gProcess.dlgpAddress), &blk);
  EXPECT_LE(blk.code[0], 0);
  // Two entries were added and one removed, so the file must give back just one, which proves that
  // the removal was saved.
  EXPECT_EQ(loaded->count, 1);
  delete loaded;
}

TEST_F(StoreCommandTest, CleanUpForACollaborativeMemberRemovesEveryMembersFile) {
  std::ofstream(dataDir_ + "collaborative.conf") << "NODEA NODEB\nNODEB NODEA\n";
  // Load reads the file written above, so it has to come after it and before the command is
  // handled.
  gLoop.collaborative.Load();
  AddEntry(0, "NODEA", "CLIENT");
  AddEntry(1, "NODEB", "CLIENT");
  AddEntry(2, "NODEC", "CLIENT");
  // A member node but a different service: together with NODEC, which is no member, it shows that
  // node membership and service name must both match for a file to go.
  AddEntry(3, "NODEB", "OTHERSVC");
  std::vector<char> m = StoreCommand(TAVRO_CMD_CLEANUP_STORE_FILE, MakeAddress("NODEA", "CLIENT"),
                                     MakeAddress("NODEA", "CLIENT"), 64);
  HandleStoreCommand(m.data());
  EXPECT_EQ(log_.Count("STORE RECEIVED CMD TO CLEAN UP STORE FILE: NODEA:CLIENT"), 1);
  EXPECT_FALSE(Listed("NODEA", "CLIENT"));
  EXPECT_FALSE(Listed("NODEB", "CLIENT"));
  EXPECT_TRUE(Listed("NODEC", "CLIENT"));
  EXPECT_TRUE(Listed("NODEB", "OTHERSVC"));
  EXPECT_EQ(log_.CountId(7052), 1) << "one save of the store list";
}

TEST_F(StoreCommandTest, CleanUpFromTheClientItselfOrTheForwardAddressIsHonoured) {
  for (const ServiceAddress &from : {kClient, gProcess.forwardAddress}) {
    // Added again in each round, because the round before has removed it.
    AddEntry(0, "CLIENTNODE", "CLIENT");
    std::vector<char> m = StoreCommand(TAVRO_CMD_CLEANUP_STORE_FILE, from, kClient, 64);
    HandleStoreCommand(m.data());
    EXPECT_FALSE(Listed("CLIENTNODE", "CLIENT")) << FieldName(from.service);
  }
}

// A sender that repeats a refused command writes one line a period, and
// the next line due says how many were left out.
TEST_F(StoreCommandTest, RefusalLinesAreLimitedPerSender) {
  AddEntry(0, "CLIENTNODE", "CLIENT");
  ServiceAddress stranger = MakeAddress("EVIL", "X");
  // The first of the 50 commands writes its line and the other 49 are only counted, which gives
  // the 49 in the last check.
  for (int i = 0; i < 50; ++i) {
    std::vector<char> m = StoreCommand(TAVRO_CMD_REMOVE_STORE_FILE, stranger, kClient, 64);
    HandleStoreCommand(m.data());
  }
  std::vector<char> other = StoreCommand(TAVRO_CMD_REMOVE_STORE_FILE, kClient, kClient, 64);
  HandleStoreCommand(other.data());
  EXPECT_EQ(log_.Count("Unexpected notification from X on node EVIL"), 1) << log_.All();
  EXPECT_EQ(log_.Count("Unexpected notification from CLIENT on node CLIENTNODE"), 1)
      << "each sender has its own limit";
  EXPECT_TRUE(Listed("CLIENTNODE", "CLIENT"));
  // Slot 0 belongs to the stranger, the first sender to be refused. Moving its time back by one
  // millisecond more than the period replaces the wait, and the next refusal then writes its line
  // and the count of those left out.
  gSenderLog.slots[0].lastLogged -= kSenderLogPeriodMs + 1;  // the period has passed
  std::vector<char> again = StoreCommand(TAVRO_CMD_REMOVE_STORE_FILE, stranger, kClient, 64);
  HandleStoreCommand(again.data());
  EXPECT_EQ(log_.Count("Unexpected notification from X on node EVIL"), 2);
  EXPECT_EQ(log_.Count("49 more lines about messages from node:EVIL service:X were left out"), 1)
      << log_.All();
}

}  // namespace
