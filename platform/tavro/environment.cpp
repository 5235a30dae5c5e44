// What the library tells an application about where it runs: its data
// directory, its registered name, the device of a gateway service, and a
// few switches of the settings.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/tavro/internal.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/tavro.h"
#include "platform/tavro/transport.h"
#include "platform/tavro/transport_wire.h"

namespace tavro {
namespace {

// Node name at 0, service name at 32; written at registration only.
char g_app_id[2 * TAVRO_NAME_LEN + 64];

void put_name(char *field, const std::string &name) {
  std::memset(field, 0, TAVRO_NAME_LEN);
  std::memcpy(field, name.data(), std::min<size_t>(name.size(), TAVRO_NAME_LEN - 1));
}

}  // namespace

void set_application_id(const std::string &node, const std::string &service) {
  put_name(g_app_id, node);
  put_name(g_app_id + TAVRO_NAME_LEN, service);
}

}  // namespace tavro

extern "C" void TAVRO_SERVER_GETDEVICE(const char *service, char device[32], StatusBlock *blk) {
  TAVRO_SERVER_INITBLK(blk);
  if (!device) return tavro::fail(blk, TAVRO_E_ARG);
  device[0] = '\0';
  tavro::guarded(blk, [&] {
    std::string name = tavro::wire::field_name(service);
    if (name.empty() || name.size() >= TAVRO_NAME_LEN) return tavro::fail(blk, TAVRO_E_ARG);
    std::string key;
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = tavro::settings::device(key, name);
    if (value.empty()) return tavro::fail(blk, TAVRO_E_NO_DEVICE);
    if (value.size() >= TAVRO_NAME_LEN) return tavro::fail(blk, TAVRO_E_ARG);
    std::memcpy(device, value.c_str(), value.size() + 1);
  });
}

// The result is the code: the one of an exception too.
extern "C" int32_t TAVRO_CLIENT_ENVIRONMENT(void *record) {
  if (!record) return TAVRO_E_ARG;
  char *r = static_cast<char *>(record);
  std::memset(r, 0, TAVRO_ENV_SIZE);
  StatusBlock own;
  TAVRO_SERVER_INITBLK(&own);
  int32_t code = tavro::guarded(&own, 0, [&]() -> int32_t {
    std::string dir = tavro::data_dir();
    if (dir.size() >= TAVRO_ENV_DATADIR_LEN) {
      tavro::set_last_error(TAVRO_E_CONFIG,
                            "data directory longer than the environment record holds");
      return TAVRO_E_CONFIG;
    }
    std::memcpy(r + TAVRO_ENV_DATADIR_OFF, dir.c_str(), dir.size() + 1);
    return 0;
  });
  return tavro_failed(&own) ? own.code[0] : code;
}

extern "C" const char *TAVRO_USR_GetApplicationID(void) {
  static std::once_flag once;
  // Before registration the record already names the node; a failed
  // attempt leaves the flag unset, so the next call tries again.
  return tavro::guarded(nullptr, tavro::g_app_id, [] {
    std::call_once(once, [] {
      if (tavro::g_app_id[0] == '\0') tavro::put_name(tavro::g_app_id, tavro::wire::local_node());
    });
    return tavro::g_app_id;
  });
}

extern "C" int32_t GetTavroRegSamViewFlag(void) { return 0; }

extern "C" int32_t IsMessageSizeCheckEnabled(void) {
  return tavro::guarded(nullptr, 0, [] {
    return tavro::settings::msg_size_check() ? 1 : 0;
  });
}
