// The forward registry: spawning, refreshing, waking, removing store files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "forward_fixture.h"
#include "forward/forward_codes.h"
#include "forward/forward_registry_testing.h"
#include "platform/tavro/tavro_test.h"
#include "lists/store_list.h"
#include "lists/list_index.h"
#include "queues/sf_queue_objects.h"
#include "tests/support/addresses.h"
#include "tests/support/wait_for.h"

namespace {

using ForwardRegistryTest = ForwardFixture;

struct BadSpawn {
  int32_t index;
  size_t nameLength;  // 'a's
  const char *extraLine;
};

TEST_F(ForwardRegistryTest, BadSpawnsWriteTheLineAndFailWithAnArgumentError) {
  const BadSpawn cases[] = {
      {0, 0, nullptr},
      {-1, 10, nullptr},
      {1, 1024, "Spawn ForwardThread entry=1 refused: file name of 1024 characters"},
      {2, 1027, "Spawn ForwardThread entry=2 refused: file name of 1027 characters"},
  };
  for (const BadSpawn &c : cases) {
    StoreListEntry e{};
    memset(e.FileName, 'a', c.nameLength);
    StatusBlock status;
    SpawnForwardThread(c.index, e, &status);
    EXPECT_EQ(status.code[0], kErrArgument) << c.index;
    EXPECT_EQ(status.facility[0], TAVRO_FAC_STORE);
    // The line is cut to its 1024-byte buffer.
    std::string name(c.nameLength, 'a');
    std::string line = "Spawn ForwardThread entry=" + std::to_string(c.index) + " file=*" +
                       name + "*";
    EXPECT_EQ(log_.Count(line.substr(0, 1023)), 1);
    if (c.extraLine != nullptr) {
      EXPECT_EQ(log_.Count(c.extraLine), 1);
    }
    EXPECT_EQ(entry(c.index), nullptr);
  }
  // 1023 characters still fit.
  StoreListEntry e{};
  memset(e.FileName, 'b', 1023);
  StatusBlock status;
  SpawnForwardThread(3, e, &status);
  EXPECT_LE(status.code[0], 0);
  EXPECT_NE(entry(3), nullptr);
  SpawnForwardThread(0, e, nullptr);  // no status: nothing at all
  EXPECT_EQ(entry(0), nullptr);
}

TEST_F(ForwardRegistryTest, SpawningAgainRefreshesOnlyForAnotherFileName) {
  addDestination(2, "NODEA", "SVC");
  ForwardEntry *fe = entry(2);
  ASSERT_NE(fe, nullptr);
  ASSERT_TRUE(WaitFor([&] { return view(2).threadId != 0; }));
  uint32_t thread = view(2).threadId;
  fe->episode.FailedSend(11);
  fe->episode.Queued(22);
  SetForwardingPaused(2, true);

  // Same name in other letters, other destination: nothing changes.
  StoreListEntry same = gStoreList.entries[2];
  for (char *p = same.FileName; *p; p++) *p = static_cast<char>(tolower(*p));
  snprintf(same.msgDest.service, sizeof same.msgDest.service, "CHANGED");
  StatusBlock status;
  SpawnForwardThread(2, same, &status);
  EXPECT_LE(status.code[0], 0);
  EXPECT_EQ(view(2).threadId, thread);
  EXPECT_STREQ(view(2).msgDest.service, "SVC");
  EXPECT_TRUE(view(2).paused);

  // Another name: the copy and three flags change; thread and episode stay.
  StoreListEntry other = gStoreList.entries[2];
  snprintf(other.FileName, sizeof other.FileName, "%sTAVRO_STORE_NODEB.SVC", dir_.c_str());
  snprintf(other.msgDest.node, sizeof other.msgDest.node, "NODEB");
  SpawnForwardThread(2, other, &status);
  EXPECT_LE(status.code[0], 0);
  EXPECT_EQ(entry(2), fe);
  ForwardEntryView v = view(2);
  EXPECT_EQ(v.threadId, thread);
  EXPECT_STREQ(v.msgDest.node, "NODEB");
  EXPECT_FALSE(v.paused);
  EXPECT_EQ(v.messageLength, 0u);
  EXPECT_EQ(fe->stopRequested.load(), 0);
  EXPECT_TRUE(v.episode.active);
  EXPECT_EQ(v.episode.retryTransNum, 11u);
  EXPECT_EQ(v.episode.referenceTransNum, 22u);
  EXPECT_EQ(log_.Count("Spawn ForwardThread entry=2"), 3);
  ASSERT_TRUE(log_.WaitForLine(") entry=2 file=*"));  // the one thread's start line
  EXPECT_EQ(log_.Count(") entry=2 file=*"), 1);
}

TEST_F(ForwardRegistryTest, WakeResults) {
  addDestination(1, "NODEA", "SVC");
  StatusBlock status;
  EXPECT_EQ(WakeForwardThread(1, &status), 1);
  EXPECT_LE(status.code[0], 0);
  EXPECT_EQ(WakeForwardThread(9, &status), 1);
  EXPECT_EQ(status.code[0], kErrNoForwardEntry);
  EXPECT_EQ(WakeForwardThread(-1, &status), 0);
  EXPECT_EQ(status.code[0], kErrArgument);
  EXPECT_EQ(WakeForwardThread(1, nullptr), 0);
}

// RemoveStoreFile: which slot it finds and what it does to it.
struct RemoveCase {
  int32_t count;       // store list count
  int32_t slot;        // where the destination lives
  int32_t maxSize;
  bool decoyBefore;    // a slot before it with the same destination, not in the list
  bool removed;        // the entry leaves the list
};

TEST_F(ForwardRegistryTest, RemoveStoreFileCases) {
  const RemoveCase cases[] = {
      {0, 14000, 0, false, true},  // count 0: every slot is searched
      {3, 2, 0, true, true},       // an entry out of the list is not a match
      {3, 2, 50, false, false},    // preallocated: emptied, kept in the list
  };
  int n = 0;
  for (const RemoveCase &c : cases) {
    SCOPED_TRACE(n);
    std::string node = "NODE" + std::to_string(n++);
    clearStoreList(&gStoreList);
    addDestination(c.slot, node.c_str(), "SVC", false);
    gStoreList.entries[c.slot].maxSize = c.maxSize;
    if (c.decoyBefore) {
      // Its own queue, the same destination.
      addDestination(0, (node + "X").c_str(), "SVC", false);
      gStoreList.entries[0].msgDest = gStoreList.entries[c.slot].msgDest;
      gStoreList.entries[0].existsInList = 0;
      noteStoreListSlot(&gStoreList, 0);
      queueMessage(0, 1);
    }
    gStoreList.count = c.count;
    queueMessage(c.slot, 1);
    queueMessage(c.slot, 2);
    ASSERT_EQ(queueLength(c.slot), 2);
    int deleting = log_.Count("Deleting store file.");
    int ignoring = log_.Count("Ignoring physical delete of preallocated store file.");
    ServiceAddress dest = gStoreList.entries[c.slot].msgDest;
    StatusBlock status;
    RemoveStoreFile(&gStoreList, &dest, &status);
    EXPECT_LE(status.code[0], 0);
    EXPECT_EQ(queueLength(c.slot), 0);
    if (c.decoyBefore) {
      EXPECT_EQ(queueLength(0), 1);
    }
    const StoreListEntry &e = gStoreList.entries[c.slot];
    EXPECT_EQ(e.existsInList, c.removed ? 0 : 1);
    EXPECT_EQ(e.existsInDisk, c.removed ? 0 : 1);
    EXPECT_EQ(e.msgDest.node[0] == '\0', c.removed);
    EXPECT_EQ(log_.Count("Deleting store file.") - deleting, c.removed ? 1 : 0);
    EXPECT_EQ(log_.Count("Ignoring physical delete of preallocated store file.") - ignoring,
              c.removed ? 0 : 1);
  }
}

TEST_F(ForwardRegistryTest, RemoveStoreFileWithoutAMatchDoesNothing) {
  addDestination(0, "NODEA", "SVC", false);
  queueMessage(0, 1);
  ServiceAddress other = MakeAddress("NODEB", "SVC");
  StatusBlock status;
  RemoveStoreFile(&gStoreList, &other, &status);
  EXPECT_LE(status.code[0], 0);
  EXPECT_EQ(queueLength(0), 1);
  EXPECT_EQ(gStoreList.entries[0].existsInList, 1);
}

// A paused destination whose store file is removed: out of the list, its
// pause goes with it, so the same destination stored again in its slot (a
// spawn with the same file name changes nothing) is forwarded. A
// preallocated entry stays in the list, paused.
TEST_F(ForwardRegistryTest, RemovedEntryTakesItsPauseWithIt) {
  const struct {
    int32_t maxSize;
    int32_t pausedAfter;
  } cases[] = {{0, 0}, {50, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.maxSize);
    clearStoreList(&gStoreList);
    StopForwardThreads();
    addDestination(3, "NEWNODE", "SVC", false);
    gStoreList.entries[3].maxSize = c.maxSize;
    gStoreList.entries[3].isPaused = 1;
    spawn(3);
    SetForwardingPaused(3, true);
    ServiceAddress dest = gStoreList.entries[3].msgDest;
    StatusBlock status;
    RemoveStoreFile(&gStoreList, &dest, &status);
    EXPECT_EQ(view(3).paused ? 1 : 0, c.pausedAfter);
    EXPECT_EQ(view(3).listed, c.pausedAfter == 1);
    if (c.pausedAfter == 1) continue;

    StoreListEntry again = gStoreList.entries[3];
    again.existsInList = 1;
    again.isPaused = 0;
    again.msgDest = dest;
    gStoreList.entries[3] = again;
    noteStoreListSlot(&gStoreList, 3);
    SpawnForwardThread(3, again, &status);
    queueMessage(3, 5);
    std::vector<SentMessage> sent = waitSent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sequence, 5u);
  }
}

}  // namespace
