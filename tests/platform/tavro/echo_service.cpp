/*
 * Runs this same executable a second time as an echo server, chosen through environment variables
 * instead of arguments. RunHelperIfAsked has to be called before the tests start, or the child
 * would run them instead of serving.
 */
#include "tests/platform/tavro/echo_service.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/tavro/bytes.h"
#include "platform/tavro/tavro.h"

ChildProcess StartEchoService(const std::string &service, const std::string &natsUrl) {
  ChildProcess echo;
  echo.Start("/proc/self/exe", {},
             {{"TAVRO_TEST_HELPER", "echo"},
              {"TAVRO_TEST_HELPER_SERVICE", service},
              {"TAVRO_NATS_URL", natsUrl}});
  return echo;
}

namespace {

// Echoes each message to its source; at most 60 s, so a lost parent never
// leaves it behind for long.
int echo_service(const char *service) {
  StatusBlock b;
  ServiceAddress self;
  TAVRO_SERVER_INIT(4, service, &self, &b);
  if (tavro_failed(&b)) return 2;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    char *msg = nullptr;
    int32_t len = TAVRO_SERVER_RECEIVE(100, &msg, &b);
    // Timeouts and errors both come back here, so the deadline is checked again.
    if (len <= 0) continue;
    if (tavro::rd32(msg + TAVRO_OFF_TRANSTYPE) == TAVRO_TT_SHUT) break;
    std::vector<char> echo(msg, msg + len);
    // The reply goes to the sender's address and carries this service's own as its source; the
    // rest of the message stays unchanged.
    std::memcpy(echo.data() + TAVRO_OFF_MSGDEST, msg + TAVRO_OFF_MSGSRC, sizeof(ServiceAddress));
    std::memcpy(echo.data() + TAVRO_OFF_MSGSRC, &self, sizeof self);
    TAVRO_SERVER_SEND(50, echo.data(), &b);
  }
  TAVRO_SERVER_EXIT(&b);
  return 0;
}

}  // namespace

void RunHelperIfAsked() {
  const char *mode = std::getenv("TAVRO_TEST_HELPER");
  const char *service = std::getenv("TAVRO_TEST_HELPER_SERVICE");
  if (!mode || !service) return;
  // _exit skips the exit handlers and static destructors of the test program. Status 2 means that
  // registering failed, 3 an unknown mode.
  if (std::strcmp(mode, "echo") == 0) _exit(echo_service(service));
  _exit(3);
}
