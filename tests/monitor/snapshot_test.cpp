// The snapshot of the running registry: destinations in the store list
// with a ForwardThread, by slot, with their names and flags; a destination
// removed from the list is left out.
#include "monitor/snapshot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/process.h"
#include "forward/forward_registry_testing.h"
#include "lists/store_list.h"
#include "lists/list_index.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro_test.h"
#include "queues/sf_queue_objects.h"
#include "queues/sf_queue_objects_testing.h"
#include "tests/support/addresses.h"

namespace {

// Gives a test its own data directory and a cleared store list. TAVRO_DATA_DIR is set before the
// settings are reloaded, so that the queues are made in that directory. TearDown goes the other
// way: forward threads stop before their queues are reset and the files are deleted.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/snapshot_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    setenv("TAVRO_DATA_DIR", dir_.c_str(), 1);
    tavro::reload_settings();
    tavro_test_use_loopback();
    SetDefaultProcessSettings("MYSVC", "DEVNODE");
    InitForwardRegistry();
    ResetSFQueuesForTest();
    StatusBlock status;
    InitSFQueues(&status);
    clearStoreList(&gStoreList);
  }
  void TearDown() override {
    StopForwardThreads();
    ResetSFQueuesForTest();
    clearStoreList(&gStoreList);
    // With an error_code, remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Builds a destination by hand: list entry, then queue, then forward thread, which needs the
  // other two. A failed ASSERT here leaves this helper but not the test that called it.
  void addDestination(int32_t index, const char *node, const char *service) {
    StoreListEntry &e = gStoreList.entries[index];
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.FileName, sizeof e.FileName, "%sTAVRO_STORE_%s.%s", dir_.c_str(), node,
                  service);
    e.FileHandle = -1;
    e.msgDest = MakeAddress(node, service);
    e.existsInList = 1;
    // count is one past the highest slot, not a number of destinations: adding slot 5 to a count
    // of 3 makes it 6, with gaps between.
    if (gStoreList.count <= index) gStoreList.count = index + 1;
    noteStoreListSlot(&gStoreList, index);
    StatusBlock status;
    CreateSFQueue(e.FileName, index, MAX_SF_MESSAGE_SIZE, MAX_SF_MESSAGE_SIZE, 0, "", "", "",
                  &status);
    ASSERT_LE(status.code[0], 0);
    SpawnForwardThread(index, e, &status);
    ASSERT_LE(status.code[0], 0);
  }

  std::string dir_;
};

TEST_F(SnapshotTest, ListsTheDestinationsInTheListWithTheirFlags) {
  addDestination(0, "GONE", "APP");
  addDestination(2, "N2", "APP");
  addDestination(5, "N5", "OTHER");
  SetForwardingPaused(5, true);
  // Copied before the removal, because the address is needed again when the slot is stored anew.
  ServiceAddress gone = gStoreList.entries[0].msgDest;
  StatusBlock status;
  RemoveStoreFile(&gStoreList, &gone, &status);

  Snapshot s = TakeSnapshot();
  ASSERT_EQ(s.destinations.size(), 2u);
  // index is the slot, not the position: slots 2 and 5 come out at positions 0 and 1.
  EXPECT_EQ(s.destinations[0].index, 2);
  EXPECT_EQ(s.destinations[0].node, "N2");
  EXPECT_EQ(s.destinations[0].service, "APP");
  EXPECT_FALSE(s.destinations[0].paused);
  EXPECT_EQ(s.destinations[1].index, 5);
  EXPECT_EQ(s.destinations[1].service, "OTHER");
  EXPECT_TRUE(s.destinations[1].paused);
  EXPECT_FALSE(s.destinations[1].episodeActive);

  // The slot stored anew is listed again.
  StoreListEntry again = gStoreList.entries[0];
  again.existsInList = 1;
  again.msgDest = gone;
  gStoreList.entries[0] = again;
  SpawnForwardThread(0, again, &status);
  EXPECT_EQ(TakeSnapshot().destinations.size(), 3u);
}

}  // namespace
