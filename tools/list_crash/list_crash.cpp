// list_crash: saves the unsol and store lists of a service over and over,
// switching between two contents, so that a fault test can kill it with
// SIGKILL at any moment; "check" then loads both files and says whether
// each holds one of the two contents whole.
#include <CLI/CLI.hpp>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/process.h"
#include "lists/list_codes.h"
#include "lists/list_files.h"
#include "lists/store_list.h"
#include "lists/unsol_list.h"

namespace {

// Content k of the lists: k + 3 unsol entries and k + 2 store entries, each
// entry carrying k in its fields.
void fill(int k, UnsolListTable *unsol, StoreListTable *store) {
  clearUnsolList(unsol);
  clearStoreList(store);
  unsol->count = k + 3;
  for (int i = 0; i < k + 3; i++) {
    unsol->entries[i].inUse = 1;
    unsol->entries[i].listId = 1000 * k + i;
    snprintf(unsol->entries[i].declared.node, TAVRO_NAME_LEN, "client%d", i);
    snprintf(unsol->entries[i].declared.service, TAVRO_NAME_LEN, "RX%d", k);
  }
  store->count = k + 2;
  for (int i = 0; i < k + 2; i++) {
    StoreListEntry &e = store->entries[i];
    e.existsInList = 1;
    e.reservedWord = k;
    snprintf(e.msgDest.node, TAVRO_NAME_LEN, "client%d", i);
    snprintf(e.msgDest.service, TAVRO_NAME_LEN, "RX%d", k);
  }
}

bool unsolMatches(int k, const UnsolListTable *unsol) {
  if (unsol->count != k + 3) return false;
  for (int i = 0; i < k + 3; i++)
    if (unsol->entries[i].inUse != 1 || unsol->entries[i].listId != 1000 * k + i) return false;
  return true;
}

bool storeMatches(int k, const StoreListTable *store) {
  if (store->count != k + 2) return false;
  for (int i = 0; i < k + 2; i++)
    if (store->entries[i].existsInList != 1 || store->entries[i].reservedWord != k) return false;
  return true;
}

int runSave(const ServiceAddress &dlgp, long rounds) {
  auto unsol = std::make_unique<UnsolListTable>();
  auto store = std::make_unique<StoreListTable>();
  for (long n = 0; rounds == 0 || n < rounds; n++) {
    fill(static_cast<int>(n % 2) * 5, unsol.get(), store.get());
    StatusBlock st;
    saveUnsolList(unsol.get(), unsolListFileName(&dlgp), &st);
    if (tavro_failed(&st)) return fprintf(stderr, "unsol save failed: %d\n", st.code[0]), 1;
    saveStoreList(store.get(), storeListFileName(&dlgp), &st);
    if (tavro_failed(&st)) return fprintf(stderr, "store save failed: %d\n", st.code[0]), 1;
    printf("saved %ld\n", n);
    fflush(stdout);
  }
  return 0;
}

int runCheck(const ServiceAddress &dlgp) {
  auto unsol = std::make_unique<UnsolListTable>();
  auto store = std::make_unique<StoreListTable>();
  StatusBlock st;
  loadUnsolList(unsol.get(), unsolListFileName(&dlgp), &st);
  if (tavro_failed(&st)) return fprintf(stderr, "unsol list does not load: %d\n", st.code[0]), 1;
  loadStoreList(store.get(), storeListFileName(&dlgp), &st);
  if (tavro_failed(&st)) return fprintf(stderr, "store list does not load: %d\n", st.code[0]), 1;
  // The two files are saved one after the other, so each holds either content.
  bool unsolOk = unsolMatches(0, unsol.get()) || unsolMatches(5, unsol.get());
  bool storeOk = storeMatches(0, store.get()) || storeMatches(5, store.get());
  if (!unsolOk || !storeOk) return fprintf(stderr, "a list holds neither content\n"), 1;
  printf("ok: %d unsol entries, %d store entries\n", unsol->count, store->count);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Saves the list files in a loop for fault tests, or checks them."};
  app.require_subcommand(1);
  std::string dir, service = "CRASHSVC";
  long rounds = 0;
  app.add_option("--dir", dir, "data directory of the list files (TAVRO_DATA_DIR)")->required();
  app.add_option("--service", service, "DLGP service whose lists are written");
  CLI::App *save = app.add_subcommand("save", "save both lists over and over until killed");
  save->add_option("--rounds", rounds, "stop after this many saves (0: never)");
  CLI::App *check = app.add_subcommand("check", "load both lists; exit 1 unless each is whole");
  CLI11_PARSE(app, argc, argv);
  RegisterListCodeTexts();  // the lists' failures are logged with their texts

  if (dir.empty() || dir.back() != '/') dir += '/';
  setenv("TAVRO_DATA_DIR", dir.c_str(), 1);
  SetDefaultProcessSettings(service.c_str(), "node1");
  gProcess.directory[0] = '\0';
  ServiceAddress dlgp{};
  snprintf(dlgp.node, sizeof dlgp.node, "node1");
  snprintf(dlgp.service, sizeof dlgp.service, "%s", service.c_str());
  if (save->parsed()) return runSave(dlgp, rounds);
  (void)check;
  return runCheck(dlgp);
}
