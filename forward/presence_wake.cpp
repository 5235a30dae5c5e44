// The presence lookup: store list destinations by address, with a lock of
// their own, never held while another lock is taken; a presence costs one
// hash lookup however many destinations there are.
#include "forward/presence_wake.h"

#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/store_log.h"
#include "forward/forward_entry.h"
#include "lists/service_address.h"
#include "platform/os/auto_reset_event.h"
#include "platform/tavro/mutex.h"

namespace {

tavro::Mutex gAddressMu;
std::unordered_map<std::string, int32_t> gIndexOf GUARDED_BY(gAddressMu);
std::unordered_map<int32_t, std::string> gKeyOf GUARDED_BY(gAddressMu);

// The address as sameServiceAddress compares it: the node up to its
// first "." and 31 characters, the service up to 32.
std::string keyOf(const ServiceAddress &a) {
  ServiceAddress cut = a;
  cutNodeAtFirstDot(&cut);
  std::string key(cut.node, strnlen(cut.node, TAVRO_NAME_LEN - 1));
  key.push_back('\0');
  key.append(cut.service, strnlen(cut.service, TAVRO_NAME_LEN));
  return key;
}

void forgetLocked(int32_t index) REQUIRES(gAddressMu) {
  auto it = gKeyOf.find(index);
  if (it == gKeyOf.end()) return;
  auto back = gIndexOf.find(it->second);
  if (back != gIndexOf.end() && back->second == index) gIndexOf.erase(back);
  gKeyOf.erase(it);
}

int32_t indexOf(const ServiceAddress &who) EXCLUDES(gAddressMu) {
  tavro::MutexLock hold(&gAddressMu);
  auto it = gIndexOf.find(keyOf(who));
  return it == gIndexOf.end() ? -1 : it->second;
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void onPresence(const ServiceAddress *who, void *) { WakeForPresence(who, steadyMs()); }

}  // namespace

void NotePresenceAddress(int32_t index, const ServiceAddress &destination) {
  tavro::MutexLock hold(&gAddressMu);
  forgetLocked(index);
  std::string key = keyOf(destination);
  gIndexOf[key] = index;
  gKeyOf[index] = std::move(key);
}

void ForgetPresenceAddress(int32_t index) {
  tavro::MutexLock hold(&gAddressMu);
  forgetLocked(index);
}

void ForgetPresenceAddresses() {
  tavro::MutexLock hold(&gAddressMu);
  gIndexOf.clear();
  gKeyOf.clear();
}

// Only a thread that holds a failed record is woken: any other has
// nothing a presence could hasten (an append wakes an idle one), and its
// event left set would cut the pause after some later failure instead.
int32_t WakeForPresence(const ServiceAddress *who, int64_t nowMs) {
  if (who == nullptr || addressFits(who) != 1) return -1;
  int32_t index = indexOf(*who);
  if (index < 0) return -1;
  ForwardEntry *fe = ForwardEntryOfThread(index);
  if (fe == nullptr || fe->needToRetry.load() != 1) return -1;
  StoreListEntry entry = CopyStoreListEntry(fe);
  if (sameServiceAddress(&entry.msgDest, who) != 1) return -1;
  if (!fe->presenceLimit.Allow(nowMs)) return -1;
  fe->retryEvent.Set();
  return index;
}

void ListenForPresence() {
  StatusBlock status;
  TAVRO_PRESENCE_LISTEN(onPresence, nullptr, &status);
  if (!tavro_failed(&status)) return;
  LogStoreText("Presence of clients not heard: a returning client waits for the retry\n");
  LogStoreBlock(&status);
}
