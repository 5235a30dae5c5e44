// libFuzzer target: an arbitrary message, as a DECL or a CANC, applied to
// a small prepared scan list by updateScanList. Half of the inputs are
// taken as they are (with the size field set to their length); the others
// build a well-formed declaration or cancel from the input's bytes, so the
// merge and removal paths are reached as well.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/base_codes.h"
#include "base/process.h"
#include "lists/declarations.h"
#include "lists/list_codes.h"
#include "lists/scan_list.h"
#include "platform/tavro/tavro_build.h"
#include "platform/tavro/tavro_test.h"

namespace {

ScanListTable *gTable;
ChangeFilterTable *gFilters;
const ServiceAddress kSource = {"client1", "CLI"};

// Only the first slots are ever used: three prepared, one more per input.
constexpr int kUsedSlots = 16;

void Reset() {
  for (int i = 0; i < kUsedSlots; ++i) {
    if (gTable->entries[i].inUse) std::free(gTable->entries[i].requestCopy);
    gTable->entries[i] = ScanListEntry{};
    clearChangeFilter(&gFilters->filters[i]);
  }
  gTable->count = 0;
}

// A request of `names` (one-byte-or-longer names) from the client.
char *Build(uint32_t transType, int32_t listId, int32_t frequency, uint32_t first,
            const std::vector<std::string> &names) {
  size_t width = 1;
  for (const std::string &n : names) width = std::max(width, n.size() + 1);
  std::string block;
  for (std::string n : names) {
    n.resize(width - 1, ' ');
    block += n;
    block.push_back('\0');
  }
  uint32_t count = static_cast<uint32_t>(names.size());
  TavroTplItem tpl[2] = {{TAVRO_DT_STRUCT, 0, 1, 1}, {TAVRO_DT_FLOAT, 0, 4, count}};
  std::vector<uint32_t> pairs(2 * count + 2, 7);
  std::vector<TavroDeadband> deadbands(count + 1, TavroDeadband{1, 1.0f});
  TavroRequest r{};
  r.addr.msg_src = kSource;
  r.addr.req_src = kSource;
  r.addr.rep_dest = kSource;
  r.first = first;
  r.list_id = listId;
  r.frequency = frequency;
  r.declared = kSource;
  r.tags = TavroTagList{static_cast<int32_t>(count), block.data(),
                        count ? static_cast<uint32_t>(width) : 0, tpl,
                        first ? pairs.data() : nullptr, deadbands.data()};
  char *msg = nullptr;
  StatusBlock blk;
  if (transType == TAVRO_TT_DECL)
    TAVRO_BLD_DECLREQ(&r, &msg, &blk);
  else
    TAVRO_BLD_CANCREQ(&r, &msg, &blk);
  return msg;
}

void Apply(char *msg) {
  char *built = nullptr;
  StatusBlock st;
  updateScanList(msg, gTable, gFilters, &gProcess.dlgpAddress, &gProcess.storeAddress, 0,
                 &built, 0, &st);
}

void Prepare() {
  Reset();
  const std::vector<std::string> lists[3] = {{"A", "B"}, {"C"}, {"DD", "E", "F"}};
  for (int i = 0; i < 3; ++i) {
    char *m = Build(TAVRO_TT_DECL, i + 1, -10, i == 2 ? 1 : 0, lists[i]);
    Apply(m);
    TAVRO_SERVER_FREEMSG(m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  RegisterListCodeTexts();
  RegisterBaseCodeTexts();
  SetDefaultProcessSettings("MYSVC", "dev1");
  tavro_test_set_diag(0);
  gTable = static_cast<ScanListTable *>(std::calloc(1, sizeof *gTable));
  gFilters = static_cast<ChangeFilterTable *>(std::calloc(1, sizeof *gFilters));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  Prepare();
  uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 1) {
    // Structured: list id, frequency, first word, then names split at 0.
    if (size < 3) return 0;
    int32_t listId = static_cast<int8_t>(data[0]) % 5;
    int32_t frequency = static_cast<int8_t>(data[1]);
    uint32_t first = data[2] & 1;
    std::vector<std::string> names(1);
    for (size_t i = 3; i < size && names.size() < 64; ++i) {
      if (data[i] == 0)
        names.emplace_back();
      else if (names.back().size() < 16)
        names.back().push_back(static_cast<char>(data[i]));
    }
    if (names.back().empty()) names.pop_back();
    for (const std::string &n : names)
      if (n.empty()) return 0;
    char *m = Build(mode & 2 ? TAVRO_TT_CANC : TAVRO_TT_DECL, listId, frequency, first, names);
    if (m) Apply(m);
    TAVRO_SERVER_FREEMSG(m);
    return 0;
  }
  // Raw: the bytes are the message, exactly as many as its size says.
  std::vector<char> msg(data, data + size);
  if (size >= TAVRO_HDR_SIZE) {
    uint32_t n = static_cast<uint32_t>(size);
    std::memcpy(msg.data() + 4, &n, 4);
    uint32_t type = mode & 2 ? TAVRO_TT_CANC : TAVRO_TT_DECL;
    std::memcpy(msg.data() + TAVRO_OFF_TRANSTYPE, &type, 4);
    if (mode & 4) std::memcpy(msg.data() + TAVRO_OFF_REQSRC, &kSource, sizeof kSource);
  } else {
    msg.resize(TAVRO_HDR_SIZE);  // the transport never hands over less
    uint32_t n = static_cast<uint32_t>(size);
    std::memcpy(msg.data() + 4, &n, 4);
  }
  Apply(msg.data());
  return 0;
}
