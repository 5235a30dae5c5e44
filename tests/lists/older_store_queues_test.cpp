// An upgrade keeps the store queues an older version made for dotted
// nodes (the node in full, dots written as "_"): a data directory laid out
// as it left it, loaded as start-up loads it, and the older queues taken
// over or left with a line that says why and what to do.
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "lists/list_files.h"
#include "lists/older_store_queues.h"
#include "lists/store_list.h"
#include "list_file_fixture.h"

namespace {

namespace fs = std::filesystem;
using listtest::storeList;
using listtest::storeRecord;

class OlderStoreQueues : public listtest::ScratchDir {
 protected:
  // A queue directory as the older version left it, with one file that
  // tells it apart.
  void OlderQueue(const std::string &name, const std::string &mark) {
    fs::create_directories(dir + name);
    WriteFile(dir + name + "/head", mark);
  }
  std::string Mark(const std::string &name) { return ReadFile(dir + name + "/head"); }

  std::unique_ptr<StoreListTable> Load(const std::vector<std::string> &records) {
    std::string name = path("TAVRO_STORE_LIST.MYSVC");
    WriteFile(name, storeList(records));
    auto table = std::make_unique<StoreListTable>();
    clearStoreList(table.get());
    StatusBlock st;
    loadStoreList(table.get(), name.c_str(), &st);
    EXPECT_EQ(st.code[0], -1) << st.code[0];
    return table;
  }
};

TEST_F(OlderStoreQueues, ADottedNodeTakesItsOlderQueueOverAndAnOwnedOrAmbiguousOneIsLeft) {
  gProcess.directory[0] = '\0';
  OlderQueue("TAVRO_STORE_HW_5826.RX", "hw");          // HW.5826/RX's: taken over
  OlderQueue("TAVRO_STORE_PLC_7.RX", "plc");           // PLC_7/RX's own queue now
  OlderQueue("TAVRO_STORE_A_B_C.RX", "abc");           // A.B_C/RX's or A_B.C/RX's
  OlderQueue("TAVRO_STORE_GW_2.RX", "gw-old");         // GW.2/RX's own exists too
  OlderQueue("TAVRO_STORE_GW.RX", "gw-new");
  auto table = Load({storeRecord("HW.5826", "RX", 1, 0), storeRecord("PLC.7", "RX", 2, 0),
                     storeRecord("PLC_7", "RX", 3, 0), storeRecord("A.B_C", "RX", 4, 0),
                     storeRecord("A_B.C", "RX", 5, 0), storeRecord("GW.2", "RX", 6, 0),
                     storeRecord("NEW.1", "RX", 7, 0), storeRecord("PLAIN", "RX", 8, 0)});
  ASSERT_EQ(table->count, 8);
  EXPECT_EQ(OlderStoreFileName(table->entries[0]), dir + "TAVRO_STORE_HW_5826.RX");
  EXPECT_EQ(OlderStoreFileName(table->entries[7]), "") << "no dot: one name";
  log.Clear();

  EXPECT_EQ(AdoptOlderStoreQueues(table.get()), 1);
  EXPECT_EQ(Mark("TAVRO_STORE_HW.RX"), "hw") << "renamed to the cut name";
  EXPECT_FALSE(fs::exists(dir + "TAVRO_STORE_HW_5826.RX"));
  EXPECT_TRUE(log.Has("HV.77 Store task took over the store queue " + dir +
                      "TAVRO_STORE_HW_5826.RX that an older version made for HW.5826/RX: "
                      "renamed to " + dir + "TAVRO_STORE_HW.RX"))
      << log.All();
  // Left as they are, each with what to do.
  EXPECT_EQ(Mark("TAVRO_STORE_PLC_7.RX"), "plc");
  EXPECT_TRUE(log.Has("left the store queue " + dir + "TAVRO_STORE_PLC_7.RX that an older "
                      "version made for PLC.7/RX: it is the queue of store list entry PLC_7/RX"))
      << log.All();
  EXPECT_EQ(Mark("TAVRO_STORE_A_B_C.RX"), "abc");
  EXPECT_EQ(log.Count("TAVRO_STORE_A_B_C.RX that an older version made for"), 2) << log.All();
  EXPECT_TRUE(log.Has("store list entry A_B.C/RX had the same older name; stop the store "
                      "process, hand the records over with sfctl export"))
      << log.All();
  EXPECT_EQ(Mark("TAVRO_STORE_GW_2.RX"), "gw-old");
  EXPECT_EQ(Mark("TAVRO_STORE_GW.RX"), "gw-new");
  EXPECT_TRUE(log.Has("made for GW.2/RX: the entry's own queue " + dir +
                      "TAVRO_STORE_GW.RX exists too"))
      << log.All();
  EXPECT_FALSE(log.Has("NEW.1")) << "no older queue: nothing to say";
  EXPECT_EQ(log.Count("HV.77 Store task"), 5) << log.All();

  // A second start-up finds nothing more to do.
  log.Clear();
  EXPECT_EQ(AdoptOlderStoreQueues(table.get()), 0);
  EXPECT_FALSE(log.Has("took over")) << log.All();
}

TEST_F(OlderStoreQueues, TheStoreDirectoryOfTheCommandLineIsWhereTheOlderQueueIs) {
  std::string store = dir + "queues/";
  fs::create_directories(store);
  std::snprintf(gProcess.directory, sizeof gProcess.directory, "%s", store.c_str());
  fs::create_directories(store + "TAVRO_STORE_HW_1.RX");
  fs::create_directories(dir + "TAVRO_STORE_HW_2.RX");  // the data directory is not looked at
  auto table = Load({storeRecord("HW.1", "RX", 1, 0), storeRecord("HX.2", "RX", 2, 0)});
  EXPECT_EQ(AdoptOlderStoreQueues(table.get()), 1);
  EXPECT_TRUE(fs::is_directory(store + "TAVRO_STORE_HW.RX"));
  EXPECT_TRUE(fs::is_directory(dir + "TAVRO_STORE_HW_2.RX"));
  gProcess.directory[0] = '\0';
}

}  // namespace
