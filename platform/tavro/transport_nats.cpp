// The NATS backend. One connection carries the registered service's
// subscriptions and its acknowledgements; sends, pings and version queries
// go over a small pool of connections shared by every sending thread.
//
// Every connection sends at once (no write coalescing), reconnects forever,
// and keeps no reconnect buffer, so a send while the server is away fails
// at once instead of waiting in a buffer that may never drain.
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/tavro/internal.h"
#include "platform/tavro/mutex.h"
#include "platform/tavro/posted_sends.h"
#include "platform/tavro/presence_wire.h"
#include "platform/tavro/receive_queue.h"
#include "platform/tavro/reject_log.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/settings.h"
#include "platform/tavro/site_key.h"
#include "platform/tavro/stream_order.h"
#include "platform/tavro/stream_wire.h"
#include "platform/tavro/transport.h"
#include "platform/tavro/transport_wire.h"

namespace tavro {
namespace {

constexpr int32_t kNameCheckTimeoutMs = 500;
constexpr int32_t kVersionTimeoutMs = 500;
constexpr int64_t kFlushTimeoutMs = 2000;
constexpr size_t kAbsentMaxEntries = 256;
constexpr int32_t kProbeTimeoutMs = 500;

void log_line(const std::string &text) { write_log("MSG", app_name().c_str(), 0, text); }

// Callbacks dropped by an exception, since start-up.
std::atomic<uint64_t> g_callbacks_dropped{0};

// When the log line of a dropped callback cannot be written either (out of
// memory, or the log itself threw): a fixed line built on the stack and
// written to standard error, which allocates nothing and cannot throw.
void note_drop_unlogged(const char *what, uint64_t total) noexcept {
  char line[200];
  int n = std::snprintf(line, sizeof line,
                        "tavro: messaging callback (%s) dropped, its log line lost; %llu "
                        "dropped so far\n",
                        what, static_cast<unsigned long long>(total));
  if (n <= 0) return;
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
  ssize_t written = ::write(STDERR_FILENO, line, len);
  (void)written;  // nowhere left to report a failed write to standard error
}

// Callbacks run on the threads of the NATS client, a C library: an
// exception must end in the callback. What the callback was doing is
// dropped and counted, with a line in the log, else on standard error.
template <class F>
void guarded_callback(const char *what, F &&body) noexcept {
  try {
    body();
  } catch (...) {
    int32_t code = exception_code();
    uint64_t total = g_callbacks_dropped.fetch_add(1) + 1;
    try {
      log_line(std::string("messaging callback (") + what + ") dropped: " +
               code_text(TAVRO_FAC_LIB, code) + " (" + std::to_string(total) +
               " dropped so far)");
    } catch (...) {
      note_drop_unlogged(what, total);
    }
  }
}

struct MsgDestroyer {
  void operator()(natsMsg *m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDestroyer>;

// The servers that nats_url names: one URL, or a comma-separated list of
// a cluster's, blanks around each dropped and empty ones skipped. The
// client library takes a list only as separate strings: given whole, the
// list is read as one URL whose port does not parse, and no server of it
// is ever tried.
std::vector<std::string> server_urls(const std::string &list) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t comma = std::min(list.find(',', from), list.size());
    std::string one = list.substr(from, comma - from);
    size_t b = one.find_first_not_of(" \t");
    if (b != std::string::npos) out.push_back(one.substr(b, one.find_last_not_of(" \t") - b + 1));
    if (comma == list.size()) return out;
    from = comma + 1;
  }
}

// One URL as it may be logged: user information is cut out.
std::string printable_one_url(std::string url) {
  size_t scheme = url.find("://");
  size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = url.find('@', from);
  size_t end = url.find('/', from);
  if (at != std::string::npos && (end == std::string::npos || at < end))
    url.replace(from, at - from, "***");
  return url;
}

// The server list as it may be logged, each URL's user information cut.
std::string printable_url(const std::string &list) {
  std::string out;
  for (const std::string &url : server_urls(list)) {
    if (!out.empty()) out += ",";
    out += printable_one_url(url);
  }
  return out.empty() ? std::string("(no server named)") : out;
}

void on_disconnected(natsConnection *nc, void *purpose) {
  guarded_callback("disconnected", [&] {
    if (natsConnection_IsClosed(nc)) return;  // our own close, not a loss
    log_line(std::string("messaging server connection lost (") +
             static_cast<const char *>(purpose) + ")");
  });
}

// The registered service's presence: announced over its receiving
// connection when it registers and whenever that connection comes back.
// The client library sends a connection's subscriptions again before it
// calls back, and the server takes one connection's messages in order, so
// a listener hears of the service only once it can receive again. Its own
// lock: the reconnect callback runs on a thread of the client library.
struct PresenceAnnouncer {
  Mutex mu;
  natsConnection *nc GUARDED_BY(mu) = nullptr;  // none while unregistered
  std::string subject GUARDED_BY(mu);
};

PresenceAnnouncer &presence_announcer() {
  static PresenceAnnouncer *a = new PresenceAnnouncer;  // outlives exit's callbacks
  return *a;
}

// nc announces subject from now on (null: nobody announces). With the
// setting presence off nothing is announced.
void set_presence(natsConnection *nc, const std::string &subject) {
  PresenceAnnouncer &a = presence_announcer();
  MutexLock lock(&a.mu);
  a.nc = settings::presence() ? nc : nullptr;
  a.subject = subject;
}

// Announces the presence when nc is the registered connection. A lost
// announcement costs the listener its early retry, nothing more.
void announce_presence(natsConnection *nc) {
  PresenceAnnouncer &a = presence_announcer();
  MutexLock lock(&a.mu);
  if (nc == nullptr || nc != a.nc) return;
  natsConnection_Publish(nc, a.subject.c_str(), wire::kPresence.data(),
                         static_cast<int>(wire::kPresence.size()));
}

// The line names the server: in a cluster it may be another one of the
// list than the one lost.
void on_reconnected(natsConnection *nc, void *purpose) {
  guarded_callback("reconnected", [&] {
    announce_presence(nc);
    char url[256] = "";
    if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) url[0] = '\0';
    log_line(std::string("messaging server connection restored (") +
             static_cast<const char *>(purpose) + ") at " + printable_one_url(url));
  });
}

void on_async_error(natsConnection *, natsSubscription *, natsStatus s, void *purpose) {
  guarded_callback("error", [&] {
    log_line(std::string("messaging server error (") + static_cast<const char *>(purpose) +
             "): " + natsStatus_GetText(s));
  });
}

// Where the answers to this process go: "<prefix>.<unique>". The setting
// nats_inbox_prefix, else "_INBOX.<nats_user>" for a user whose name is a
// subject token, else "_INBOX". A server's rights give each user its own
// prefix to subscribe to, so no user reads another's answers or a
// stream's acknowledgements.
std::string inbox_prefix() {
  std::string prefix = settings::nats_inbox_prefix();
  if (!prefix.empty()) return prefix;
  std::string user = settings::nats_user();
  bool token = !user.empty();
  for (unsigned char c : user)
    token = token && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '_' || c == '-');
  return token ? "_INBOX." + user : "_INBOX";
}

// Options of every connection; purpose is a static text for log lines,
// who the process's name (the service that registers, before it is known).
natsStatus make_options(natsOptions **out, const char *purpose, const std::string &who) {
  natsOptions *o = nullptr;
  natsStatus s = natsOptions_Create(&o);
  std::vector<std::string> urls = server_urls(settings::nats_url());
  std::vector<const char *> servers;
  for (const std::string &u : urls) servers.push_back(u.c_str());
  if (s == NATS_OK && servers.empty()) {
    log_line(std::string("nats_url names no messaging server (") + purpose + ")");
    natsOptions_Destroy(o);
    return NATS_INVALID_ARG;
  }
  // In the order given: each program may be pointed at a server of its own
  // first, and reconnects go on down the list.
  if (s == NATS_OK)
    s = natsOptions_SetServers(o, servers.data(), static_cast<int>(servers.size()));
  // The server lists a connection under this name (its connz): the
  // purpose tells a process's connections apart.
  std::string name = (who.empty() ? std::string("tavro") : who) + " (" + purpose + ")";
  if (s == NATS_OK) s = natsOptions_SetName(o, name.c_str());
  // A stream's messages leave without waiting for one another: its
  // connection's flusher gathers what was published meanwhile into one
  // write, where sending at once would cost a system call per message.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(o, std::strcmp(purpose, "stream") != 0);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(o, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectWait(o, settings::reconnect_wait_ms());
  // The server is pinged every interval; a connection with more pings
  // unanswered than the limit is taken as dead, dropped and made again. A
  // link that stalls without closing (a partition: TCP would keep
  // retransmitting, backing off to many seconds) is so noticed within
  // about interval x (limit + 1), and the new connection is used as soon as
  // the link is back.
  if (s == NATS_OK)
    s = natsOptions_SetPingInterval(
        o, settings::nats_ping_interval_ms());
  if (s == NATS_OK)
    s = natsOptions_SetMaxPingsOut(
        o, static_cast<int>(settings::nats_ping_max()));
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(o, 0);
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(o, true);
  if (s == NATS_OK) s = natsOptions_SetFailRequestsOnDisconnect(o, true);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(o, on_disconnected, const_cast<char *>(purpose));
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, on_reconnected, const_cast<char *>(purpose));
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, on_async_error, const_cast<char *>(purpose));
  if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(o, inbox_prefix().c_str());
  std::string user = settings::nats_user(), password = settings::nats_password();
  std::string token = settings::nats_token(), creds = settings::nats_creds();
  std::string ca = settings::nats_tls_ca(), cert = settings::nats_tls_cert(), key = settings::nats_tls_key();
  if (s == NATS_OK && !user.empty()) s = natsOptions_SetUserInfo(o, user.c_str(), password.c_str());
  if (s == NATS_OK && !token.empty()) s = natsOptions_SetToken(o, token.c_str());
  if (s == NATS_OK && !creds.empty()) s = natsOptions_SetUserCredentialsFromFiles(o, creds.c_str(), nullptr);
  if (s == NATS_OK && (!ca.empty() || !cert.empty())) s = natsOptions_SetSecure(o, true);
  if (s == NATS_OK && !ca.empty()) s = natsOptions_LoadCATrustedCertificates(o, ca.c_str());
  if (s == NATS_OK && !cert.empty()) s = natsOptions_LoadCertificatesChain(o, cert.c_str(), key.c_str());
  if (s != NATS_OK) {
    log_line(std::string("messaging server options not accepted (") + purpose +
             "): " + natsStatus_GetText(s));
    natsOptions_Destroy(o);
    return s;
  }
  *out = o;
  return NATS_OK;
}

natsConnection *connect(const char *purpose, const std::string &who = app_name()) {
  natsOptions *o = nullptr;
  if (make_options(&o, purpose, who) != NATS_OK) return nullptr;
  natsConnection *nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, o);
  natsOptions_Destroy(o);
  if (s != NATS_OK) {
    log_line("no connection to the messaging server at " +
             printable_url(settings::nats_url()) + " (" + purpose +
             "): " + natsStatus_GetText(s));
    return nullptr;
  }
  return nc;
}

void close_connection(natsConnection *nc) {
  if (!nc) return;
  natsConnection_Close(nc);
  natsConnection_Destroy(nc);
}

bool is_control(const natsMsg *m, std::string_view what) {
  return static_cast<size_t>(natsMsg_GetDataLength(m)) == what.size() &&
         std::memcmp(natsMsg_GetData(m), what.data(), what.size()) == 0;
}

int32_t code_of(natsConnection *nc, natsStatus s) {
  switch (s) {
    case NATS_OK: return 0;
    case NATS_NO_RESPONDERS: return TAVRO_E_NO_RESPONDER;
    case NATS_MAX_PAYLOAD: return TAVRO_E_TOO_LARGE;
    case NATS_NO_MEMORY: return TAVRO_E_NOMEM;
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NOT_YET_CONNECTED: return TAVRO_E_DISCONNECTED;
    default: break;
  }
  if (natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) return TAVRO_E_DISCONNECTED;
  return s == NATS_TIMEOUT ? TAVRO_E_TIMEOUT : TAVRO_E_TRANSPORT;
}

// Whether reply acknowledges a message sent one at a time. With a site key
// the acknowledgement is signed for the inbox it came to ("TAVRO-ACK
// <mac>", see NatsDelivery::ack): a stranger who saw the request cannot
// answer it as taken; its answer fails the send, which is sent again.
bool is_ack(natsMsg *reply) {
  SiteKey key = site_key();
  if (!key.configured) return is_control(reply, wire::kAck);
  std::string text(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  return key.usable && wire::open_reply(key.key, natsMsg_GetSubject(reply), &text) &&
         text == wire::kAck;
}

// A request whose answer must be one of the control payloads.
int32_t control_request(natsConnection *nc, const std::string &subject, const void *data,
                        size_t len, int32_t timeout_ms) {
  natsMsg *reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, nc, subject.c_str(), data,
                                        static_cast<int>(len), timeout_ms);
  int32_t code = code_of(nc, s);
  if (code == 0) {
    if (is_ack(reply) || is_control(reply, wire::kPong)) {
      code = 0;
    } else {
      size_t n = static_cast<size_t>(natsMsg_GetDataLength(reply));
      bool refused = n >= wire::kRefused.size() &&
                     std::memcmp(natsMsg_GetData(reply), wire::kRefused.data(), wire::kRefused.size()) == 0;
      code = refused ? TAVRO_E_REFUSED : TAVRO_E_TRANSPORT;
    }
  }
  natsMsg_Destroy(reply);
  return code;
}

void respond(natsConnection *nc, const natsMsg *m, const void *data, size_t len) {
  const char *reply = natsMsg_GetReply(m);
  if (reply && *reply) natsConnection_Publish(nc, reply, data, static_cast<int>(len));
}

// Pongs and version answers announce that this library takes streams, in
// a header: a sender of an older library reads only the payload.
void respond_with_caps(natsConnection *nc, const natsMsg *m, const void *data, size_t len) {
  const char *reply = natsMsg_GetReply(m);
  if (!reply || !*reply) return;
  natsMsg *answer = nullptr;
  if (natsMsg_Create(&answer, reply, nullptr, static_cast<const char *>(data),
                     static_cast<int>(len)) != NATS_OK)
    return;
  if (natsMsgHeader_Set(answer, wire::kCapsHeader, wire::kCapsStreams) == NATS_OK)
    natsConnection_PublishMsg(nc, answer);
  natsMsg_Destroy(answer);
}

// A header's value, null when the message has none.
const char *header(natsMsg *m, const char *key) {
  const char *v = nullptr;
  return natsMsgHeader_Get(m, key, &v) == NATS_OK ? v : nullptr;
}

void refuse(natsConnection *nc, const natsMsg *m, const char *why) {
  std::string text = std::string(wire::kRefused) + " " + why;
  respond(nc, m, text.data(), text.size());
}

// A stream reply as it goes to subject: signed when the site has a key.
std::string stream_reply(const std::string &subject, std::string payload) {
  SiteKey key = site_key();
  if (key.usable) return wire::sign_reply(key.key, subject, std::move(payload));
  return payload;
}

// Lines about stream replies that fail the site key's check, one a period
// per stream inbox.
RejectLog &unsigned_replies() {
  static RejectLog *log = new RejectLog;
  return *log;
}

class NatsDelivery : public Delivery {
  static constexpr uintptr_t kInPlaceAlign = 8;

 protected:
  natsConnection *nc_;
  natsMsg *m_;
  char *copy_ = nullptr;

 public:
  NatsDelivery(natsConnection *nc, natsMsg *m) : nc_(nc), m_(m) {}
  ~NatsDelivery() override {
    std::free(copy_);
    natsMsg_Destroy(m_);
  }
  // The program reads the header's and the templates' words in place, and
  // no field of a message is wider than 8 bytes: a payload that starts on
  // such a boundary inside the server's message is handed out where it
  // lies (the message is this delivery's alone, so the application may
  // write into it, and it lives until the delivery goes). One elsewhere,
  // as the client's layout often puts it, is copied into a block that
  // malloc aligns.
  char *data() override {
    if (copy_) return copy_;
    char *in_place = const_cast<char *>(natsMsg_GetData(m_));
    if (in_place && reinterpret_cast<uintptr_t>(in_place) % kInPlaceAlign == 0) return in_place;
    size_t n = size();
    copy_ = static_cast<char *>(std::malloc(n ? n : 1));
    if (copy_) std::memcpy(copy_, in_place, n);
    return copy_;
  }
  size_t size() const override { return static_cast<size_t>(natsMsg_GetDataLength(m_)); }
  void ack() override {
    const char *reply = natsMsg_GetReply(m_);
    SiteKey key = site_key();
    std::string text(wire::kAck);
    if (key.usable && reply) text = wire::sign_reply(key.key, reply, std::move(text));
    respond(nc_, m_, text.data(), text.size());
  }
  void refuse(const char *why) override { tavro::refuse(nc_, m_, why); }
};

// A message of a stream: taking it is acknowledged through the stream
// table, coalesced with the ones around it.
class NatsStreamDelivery : public NatsDelivery {
 public:
  NatsStreamDelivery(natsConnection *nc, natsMsg *m, wire::StreamTag tag, std::string reply,
                     StreamOrder *order, ReceiveQueue *queue, uint64_t epoch)
      : NatsDelivery(nc, m), tag_(std::move(tag)), reply_(std::move(reply)), order_(order),
        queue_(queue), epoch_(epoch) {}
  void ack() override { order_->taken(tag_, reply_, queue_->size() == 0); }
  // The stream goes back to this sequence; the refusal of the lowest one
  // tells the sender for all that follow it.
  void refuse(const char *) override {
    if (!order_->rewind(tag_, epoch_, reply_)) return;
    std::string nak = stream_reply(reply_, wire::stream_nak(tag_.seq, TAVRO_E_REFUSED));
    respond(nc_, m_, nak.data(), nak.size());
  }
  bool stale() override { return order_->stale(tag_, epoch_); }
  bool in_stream() const override { return true; }

 private:
  wire::StreamTag tag_;
  std::string reply_;
  StreamOrder *order_;
  ReceiveQueue *queue_;
  uint64_t epoch_;
};

// A stream's link: a connection of its own, so that its messages leave in
// order and it outlives the registration, and a subscription to its inbox
// that the stream's thread reads when it polls. Each message goes to the
// subject of its kind; the probe goes where pings go, with the requests.
class NatsStreamLink : public StreamLink {
 public:
  NatsStreamLink(natsConnection *nc, natsSubscription *sub, const std::string &node,
                 const std::string &service, std::string inbox)
      : nc_(nc), sub_(sub), inbox_(std::move(inbox)) {
    for (wire::Kind k : {wire::Kind::kRequest, wire::Kind::kReply, wire::Kind::kControl})
      subjects_[static_cast<int>(k)] = wire::kind_subject(node, service, k);
  }
  ~NatsStreamLink() override {
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
    close_connection(nc_);
  }

  int32_t probe(bool *streams) override {
    natsMsg *reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, nc_, subject(wire::Kind::kRequest),
                                          wire::kPing.data(),
                                          static_cast<int>(wire::kPing.size()), kProbeTimeoutMs);
    int32_t code = code_of(nc_, s);
    if (code == 0 && !is_control(reply, wire::kPong)) code = TAVRO_E_TRANSPORT;
    if (code == 0) {
      const char *caps = header(reply, wire::kCapsHeader);
      *streams = caps && std::strcmp(caps, wire::kCapsStreams) == 0;
    }
    natsMsg_Destroy(reply);
    return code;
  }

  int32_t publish(const wire::StreamTag &tag, uint32_t round, const char *msg,
                  size_t len) override {
    std::string reply = inbox_ + "." + std::to_string(round);
    natsMsg *m = nullptr;
    wire::Kind kind = wire::kind_of(msg);
    natsStatus s = natsMsg_Create(&m, subject(kind), reply.c_str(), msg, static_cast<int>(len));
    std::string seq = std::to_string(tag.seq), acked = std::to_string(tag.acked);
    SiteKey key = site_key();
    if (s == NATS_OK && key.usable)
      s = natsMsgHeader_Set(
          m, wire::kMacHeader,
          wire::stream_mac(key.key, static_cast<int>(kind), reply, tag, msg, len).c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(m, wire::kStreamHeader, tag.id.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(m, wire::kSeqHeader, seq.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(m, wire::kAckedHeader, acked.c_str());
    if (s == NATS_OK) s = natsConnection_PublishMsg(nc_, m);
    natsMsg_Destroy(m);
    return code_of(nc_, s);
  }

  bool next_reply(int32_t wait_ms, std::string *payload, uint32_t *round) override {
    if (wait_ms <= 0) {
      int pending = 0;
      if (natsSubscription_GetPending(sub_, &pending, nullptr) != NATS_OK || pending <= 0)
        return false;
      wait_ms = 1;
    }
    natsMsg *m = nullptr;
    if (natsSubscription_NextMsg(&m, sub_, wait_ms) != NATS_OK) return false;
    payload->assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    std::string_view subject = natsMsg_GetSubject(m);
    // With a site key an acknowledgement or refusal counts only when the
    // receiver signed it for this inbox; anything else is left out as if
    // it had not come (a plain answer at worst makes the stream go back).
    SiteKey key = site_key();
    bool stream_answer = payload->rfind(wire::kStreamAck, 0) == 0 ||
                         payload->rfind(wire::kStreamNak, 0) == 0;
    if (key.configured && stream_answer &&
        (!key.usable || !wire::open_reply(key.key, subject, payload))) {
      unsigned_replies().note(inbox_, "stream reply to " + printable(std::string(subject)) +
                                          " ignored: it does not carry the site key's MAC");
      payload->clear();
    }
    size_t dot = subject.rfind('.');
    uint64_t r = 0;
    if (dot == std::string_view::npos || !wire::parse_count(subject.substr(dot + 1), &r)) r = 0;
    *round = static_cast<uint32_t>(r);
    natsMsg_Destroy(m);
    return true;
  }

  int32_t send_one(const char *msg, size_t len, int32_t timeout_ms) override {
    return control_request(nc_, subject(wire::kind_of(msg)), msg, len, timeout_ms);
  }

 private:
  const char *subject(wire::Kind kind) const { return subjects_[static_cast<int>(kind)].c_str(); }

  natsConnection *nc_;
  natsSubscription *sub_;
  std::string subjects_[wire::kKinds];
  std::string inbox_;
};

class Nats : public Transport {
 public:
  int32_t open(const std::string &node, const std::string &service,
               ReceiveQueue *queue) override {
    MutexLock lock(&mu_);
    natsConnection *nc = connect("receive", service);
    if (!nc) return TAVRO_E_CONNECT;
    int32_t ping = control_request(nc, wire::kind_subject(node, service, wire::Kind::kRequest),
                                   wire::kPing.data(), wire::kPing.size(), kNameCheckTimeoutMs);
    if (ping == 0) {
      close_connection(nc);
      log_line("service " + printable(node) + "/" + printable(service) +
               " is already served by a live process");
      return TAVRO_E_NAME_IN_USE;
    }
    queue_ = queue;
    recv_ = nc;
    order_.open(
        [nc](const std::string &reply, const std::string &payload) {
          std::string text = stream_reply(reply, payload);
          natsConnection_Publish(nc, reply.c_str(), text.data(), static_cast<int>(text.size()));
        },
        static_cast<size_t>(settings::stream_receivers()));
    // One subscription for every kind: one delivery thread, so messages
    // are queued in the order they came, whatever their kinds.
    natsStatus s = natsConnection_Subscribe(&sub_, nc, wire::listen_subject(node, service).c_str(),
                                            on_message, this);
    // Messages move to the receive queue at once, so only the bytes of
    // large messages in flight pile up here; the queue bounds the count.
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub_, 65536, -1);
    if (s == NATS_OK)
      s = natsConnection_QueueSubscribe(&version_sub_, nc, wire::version_subject(node).c_str(),
                                        "_version", on_version, this);
    if (s == NATS_OK) s = natsConnection_FlushTimeout(nc, kFlushTimeoutMs);
    if (s != NATS_OK) {
      log_line(std::string("service subscription failed: ") + natsStatus_GetText(s));
      int32_t code = code_of(nc, s);
      release_locked();
      return code ? code : TAVRO_E_TRANSPORT;
    }
    set_presence(nc, wire::presence_subject(node, service));
    announce_presence(nc);
    return 0;
  }

  int32_t listen_presence(TavroPresenceHandler handler, void *context) override {
    MutexLock lock(&mu_);
    if (!recv_) return TAVRO_E_NOT_INIT;
    stop_presence_locked();
    if (!handler) return 0;
    listener_ = std::make_unique<PresenceListener>(PresenceListener{handler, context});
    natsStatus s = natsConnection_Subscribe(&presence_sub_, recv_, wire::kPresenceListen.data(),
                                            on_presence, listener_.get());
    // A flood of announcements is dropped here, a few hundred deep: each
    // is only a hint.
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(presence_sub_, 512, 64 * 1024);
    if (s == NATS_OK) s = natsConnection_FlushTimeout(recv_, kFlushTimeoutMs);
    if (s != NATS_OK) {
      log_line(std::string("presence subscription failed: ") + natsStatus_GetText(s));
      int32_t code = code_of(recv_, s);
      stop_presence_locked();
      return code ? code : TAVRO_E_TRANSPORT;
    }
    return 0;
  }

  void close() override {
    MutexLock lock(&mu_);
    // Draining returns once every callback has run: none can then queue a
    // message that holds the connection about to be destroyed.
    for (natsSubscription *sub : {sub_, version_sub_, presence_sub_}) {
      if (sub && natsSubscription_Drain(sub) == NATS_OK)
        natsSubscription_WaitForDrainCompletion(sub, kFlushTimeoutMs);
    }
    if (ReceiveQueue *q = queue_.load()) q->refuse_all("the service is closing");
    order_.close();
    if (recv_) natsConnection_FlushTimeout(recv_, kFlushTimeoutMs);
    release_locked();
    if (post_sub_) {
      natsSubscription_Unsubscribe(post_sub_);
      natsSubscription_Destroy(post_sub_);
      post_sub_ = nullptr;
    }
    for (natsConnection *nc : pool_) close_connection(nc);
    pool_.clear();
  }

  int32_t send(const std::string &node, const std::string &service, const char *msg,
               size_t len, int32_t timeout_ms) override {
    natsConnection *nc = nullptr;
    if (int32_t code = pooled(&nc)) return code;
    return control_request(nc, wire::kind_subject(node, service, wire::kind_of(msg)), msg, len,
                           timeout_ms);
  }

  // Over the pool's first connection, so that posts keep their order; the
  // answers come to an inbox of the pool's, under the post's number.
  int32_t post(const std::string &node, const std::string &service, const char *msg,
               size_t len, int32_t timeout_ms) override {
    natsConnection *nc = nullptr;
    if (int32_t code = pooled(&nc, true)) return code;
    int64_t now = steady_ms();
    note_unanswered(posted_.expire(now));
    std::vector<PostedSends::Unanswered> dropped;
    uint64_t number = posted_.add(describe_post(msg), printable(node) + "/" + printable(service),
                                  now + std::max(timeout_ms, 1), &dropped);
    note_unanswered(dropped);
    std::string reply = post_inbox_ + "." + std::to_string(number);
    natsStatus s = natsConnection_PublishRequest(
        nc, wire::kind_subject(node, service, wire::kind_of(msg)).c_str(), reply.c_str(), msg,
        static_cast<int>(len));
    int32_t code = code_of(nc, s);
    PostedSends::Unanswered gone;
    if (code != 0) posted_.settle(number, &gone);  // the caller hears of it
    return code;
  }

  // A service that had no responder a moment ago is taken as still absent
  // for ping_absent_ms: a loop that pings a missing service on every pass
  // then pays a server round trip a few times a second, not on every pass.
  // Only the server's definite "nobody subscribes" is remembered, never a
  // success or a time-out, so a service going away is seen at once and
  // one coming up within the window.
  int32_t ping(const std::string &node, const std::string &service, int32_t timeout_ms) override {
    std::string subject = wire::kind_subject(node, service, wire::Kind::kRequest);
    int64_t window = settings::ping_absent_ms();
    if (window > 0 && recently_absent(subject)) return TAVRO_E_NO_RESPONDER;
    natsConnection *nc = nullptr;
    if (int32_t code = pooled(&nc)) return code;
    int32_t code = control_request(nc, subject, wire::kPing.data(), wire::kPing.size(), timeout_ms);
    if (window > 0) note_ping(subject, code, window);
    return code;
  }

  int32_t open_stream(const std::string &node, const std::string &service,
                      std::unique_ptr<StreamLink> *out) override {
    SiteKey key = site_key();
    if (key.configured && !key.usable) return TAVRO_E_ARG;  // logged by site_key
    natsConnection *nc = connect("stream");
    if (!nc) return TAVRO_E_CONNECT;
    natsInbox *inbox = nullptr;
    natsSubscription *sub = nullptr;
    natsStatus s = natsInbox_Create(&inbox);
    // A unique token under this process's prefix: "_INBOX.<nuid>" made
    // "<prefix>.<nuid>".
    std::string name;
    if (s == NATS_OK) {
      std::string_view made = inbox;
      name = inbox_prefix() + std::string(made.substr(made.rfind('.')));
    }
    natsInbox_Destroy(inbox);
    if (s == NATS_OK) s = natsConnection_SubscribeSync(&sub, nc, (name + ".*").c_str());
    if (s == NATS_OK) s = natsConnection_FlushTimeout(nc, kFlushTimeoutMs);
    if (s != NATS_OK) {
      int32_t code = code_of(nc, s);
      natsSubscription_Destroy(sub);
      close_connection(nc);
      return code ? code : TAVRO_E_TRANSPORT;
    }
    *out = std::make_unique<NatsStreamLink>(nc, sub, node, service, name);
    return 0;
  }

  bool version(const std::string &node, uint32_t v[4]) override {
    natsConnection *nc = nullptr;
    if (pooled(&nc) != 0) return false;
    natsMsg *reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, nc, wire::version_subject(node).c_str(), "", 0,
                                          kVersionTimeoutMs);
    bool ok = s == NATS_OK && natsMsg_GetDataLength(reply) == 16;
    for (int i = 0; ok && i < 4; ++i) v[i] = rd32(natsMsg_GetData(reply) + 4 * i);
    natsMsg_Destroy(reply);
    return ok;
  }

 private:
  static void on_message(natsConnection *nc, natsSubscription *, natsMsg *m, void *self) {
    MsgPtr held(m);
    guarded_callback("message delivery", [&] { static_cast<Nats *>(self)->take(nc, &held); });
  }

  static void on_version(natsConnection *nc, natsSubscription *, natsMsg *m, void *) {
    MsgPtr held(m);
    guarded_callback("version query", [&] {
      char v[16];
      wr32(v, TAVRO_VERSION_MAJOR);
      wr32(v + 4, TAVRO_VERSION_MINOR);
      wr32(v + 8, TAVRO_VERSION_THIRD);
      wr32(v + 12, TAVRO_VERSION_FOURTH);
      respond_with_caps(nc, held.get(), v, sizeof v);
    });
  }

  // Runs on the subscription's delivery thread: it never blocks, so pings
  // and refusals are answered while the application is busy. The message
  // goes with *held unless it is queued. What is refused costs its refusal
  // and at most one log line per sender a period.
  void take(natsConnection *nc, MsgPtr *held) {
    natsMsg *m = held->get();
    if (is_control(m, wire::kPing)) {
      respond_with_caps(nc, m, wire::kPong.data(), wire::kPong.size());
      return;
    }
    const char *p = natsMsg_GetData(m);
    size_t len = static_cast<size_t>(natsMsg_GetDataLength(m));
    wire::Kind kind;
    std::string why;
    if (wire::check_arrival(natsMsg_GetSubject(m), p, len, &kind, &why) != 0)
      return reject(nc, m, why);
    wire::StreamTag tag;
    switch (wire::parse_stream_tag(header(m, wire::kStreamHeader), header(m, wire::kSeqHeader),
                                   header(m, wire::kAckedHeader), &tag)) {
      case wire::TagParse::kSound:
        if (!signed_by_site(m, kind, tag, p, len)) return;
        return take_streamed(nc, held, std::move(tag), kind);
      case wire::TagParse::kMalformed:
        return reject(nc, m, "malformed stream headers");
      case wire::TagParse::kNone:
        break;
    }
    uint32_t timeout_ms = rd32(p + TAVRO_OFF_TIMEOUT);
    int64_t deadline = timeout_ms ? steady_ms() + timeout_ms : 0;
    std::unique_ptr<Delivery> d = std::make_unique<NatsDelivery>(nc, m);
    held->release();
    ReceiveQueue *queue = queue_.load();
    const char *refused =
        queue ? queue->push(std::move(d), deadline, kind) : "the service is closing";
    if (refused) {
      // d still holds the message, so its bytes are there to name the sender.
      std::string sender = reject_sender(p, len, natsMsg_GetSubject(m));
      rejects_.note(sender, "message from " + sender + " refused: " + refused);
      d->refuse(refused);
    }
  }

  // With a site key a stream message counts only with its MAC. One without
  // is dropped unanswered: an answer would go to whatever inbox it names,
  // the sender's own for a copy, and make that stream go back.
  bool signed_by_site(natsMsg *m, wire::Kind kind, const wire::StreamTag &tag, const char *p,
                      size_t len) {
    SiteKey key = site_key();
    if (!key.configured) return true;
    const char *mac = header(m, wire::kMacHeader);
    const char *r = natsMsg_GetReply(m);
    if (key.usable && mac &&
        same_mac(mac, wire::stream_mac(key.key, static_cast<int>(kind), r ? r : "", tag, p, len)))
      return true;
    std::string sender = reject_sender(p, len, natsMsg_GetSubject(m));
    rejects_.note(sender, "stream message from " + sender + " on " +
                              printable(natsMsg_GetSubject(m)) +
                              " dropped: it does not carry the site key's MAC");
    return false;
  }

  void reject(natsConnection *nc, natsMsg *m, const std::string &why) {
    const char *p = natsMsg_GetData(m);
    size_t len = static_cast<size_t>(natsMsg_GetDataLength(m));
    std::string sender = reject_sender(p, len, natsMsg_GetSubject(m));
    rejects_.note(sender, "message from " + sender + " on " + printable(natsMsg_GetSubject(m)) +
                              " refused: " + why);
    refuse(nc, m, why.c_str());
  }

  // A message of a stream is queued only in its sequence. It never expires
  // in the queue: the one after it would then be handed out past a gap.
  // Its sender's time-out and go-back cover a receiver that is slow.
  void take_streamed(natsConnection *nc, MsgPtr *held, wire::StreamTag tag, wire::Kind kind) {
    natsMsg *m = held->get();
    const char *r = natsMsg_GetReply(m);
    std::string reply = r ? r : "";
    tag.owner = wire::stream_owner(static_cast<int>(kind), reply);
    uint64_t epoch = 0;
    if (order_.admit(tag, reply, &epoch) != StreamOrder::Verdict::kTake) return;
    ReceiveQueue *queue = queue_.load();
    if (!queue) {
      order_.not_queued(tag, reply, TAVRO_E_REFUSED);
      return;
    }
    std::unique_ptr<Delivery> d =
        std::make_unique<NatsStreamDelivery>(nc, m, tag, reply, &order_, queue, epoch);
    held->release();
    const char *refused = queue->push(std::move(d), 0, kind);
    if (!refused) return;
    // d still holds the message; it is destroyed without a reply of its
    // own: the table sends the refusal, once for the sender's round.
    order_.not_queued(tag, reply,
                      ReceiveQueue::is_full(refused) ? TAVRO_E_RECEIVER_FULL : TAVRO_E_REFUSED);
  }

  // A connection of the pool (the first one for posts), connecting the
  // pool and the posts' inbox on first use.
  int32_t pooled(natsConnection **out, bool first = false) {
    MutexLock lock(&mu_);
    if (pool_.empty()) {
      int64_t n = settings::send_connections();
      for (int64_t i = 0; i < n; ++i) {
        natsConnection *nc = connect("send");
        if (!nc) {
          for (natsConnection *c : pool_) close_connection(c);
          pool_.clear();
          return TAVRO_E_CONNECT;
        }
        pool_.push_back(nc);
      }
      if (int32_t code = subscribe_post_answers(pool_[0])) {
        for (natsConnection *c : pool_) close_connection(c);
        pool_.clear();
        return code;
      }
    }
    *out = first ? pool_[0] : pool_[next_++ % pool_.size()];
    return 0;
  }

  int32_t subscribe_post_answers(natsConnection *nc) {
    natsInbox *inbox = nullptr;
    natsStatus s = natsInbox_Create(&inbox);
    // Under this process's prefix, as every answer's subject is: a server's
    // rights let a user subscribe to its own prefix alone.
    if (s == NATS_OK) {
      std::string_view made = inbox;
      post_inbox_ = inbox_prefix() + std::string(made.substr(made.rfind('.')));
    }
    natsInbox_Destroy(inbox);
    if (s == NATS_OK)
      s = natsConnection_Subscribe(&post_sub_, nc, (post_inbox_ + ".*").c_str(), on_post_answer,
                                   this);
    if (s == NATS_OK) s = natsConnection_FlushTimeout(nc, kFlushTimeoutMs);
    if (s == NATS_OK) return 0;
    log_line(std::string("subscription for the answers to posts failed: ") +
             natsStatus_GetText(s));
    natsSubscription_Destroy(post_sub_);
    post_sub_ = nullptr;
    int32_t code = code_of(nc, s);
    return code ? code : TAVRO_E_TRANSPORT;
  }

  static void on_post_answer(natsConnection *, natsSubscription *, natsMsg *m, void *self) {
    MsgPtr held(m);
    guarded_callback("post answer", [&] { static_cast<Nats *>(self)->post_answered(held.get()); });
  }

  // The answer to a post: an acknowledgement settles it; a refusal or the
  // server's "no responders" is written, at most one line per destination
  // a period.
  void post_answered(natsMsg *m) {
    std::string_view subject = natsMsg_GetSubject(m);
    size_t dot = subject.rfind('.');
    uint64_t number = 0;
    if (dot == std::string_view::npos || !wire::parse_count(subject.substr(dot + 1), &number))
      return;
    PostedSends::Unanswered post;
    if (!posted_.settle(number, &post)) return;  // answered after its time-out: written then
    if (natsMsg_IsNoResponders(m)) {
      post_failures_.note(post.to, post.what + " to " + post.to + " not delivered: " +
                                       code_text(TAVRO_FAC_LIB, TAVRO_E_NO_RESPONDER));
      return;
    }
    if (is_control(m, wire::kAck)) return;
    std::string text(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    post_failures_.note(post.to, post.what + " to " + post.to + " refused: " + printable(text));
  }

  void note_unanswered(const std::vector<PostedSends::Unanswered> &posts) {
    for (const PostedSends::Unanswered &p : posts)
      post_failures_.note(p.to, p.what + " to " + p.to + " was not acknowledged in time");
  }

  // The line's name of a posted message: its type and transaction.
  static std::string describe_post(const char *msg) {
    return "message (type " + std::to_string(rd32(msg + TAVRO_OFF_MSGTYPE)) + ", transaction type " +
           std::to_string(rd32(msg + TAVRO_OFF_TRANSTYPE)) + ", number " +
           std::to_string(rd32(msg + TAVRO_OFF_TRANSNUM)) + ")";
  }

  bool recently_absent(const std::string &subject) {
    MutexLock lock(&absent_mu_);
    auto it = absent_until_.find(subject);
    if (it == absent_until_.end()) return false;
    if (steady_ms() < it->second) return true;
    absent_until_.erase(it);
    return false;
  }

  void note_ping(const std::string &subject, int32_t code, int64_t window) {
    MutexLock lock(&absent_mu_);
    if (code != TAVRO_E_NO_RESPONDER) {
      absent_until_.erase(subject);
      return;
    }
    if (absent_until_.size() >= kAbsentMaxEntries) absent_until_.clear();
    absent_until_[subject] = steady_ms() + window;
  }

  // What a presence subscription calls, kept until the subscription ends.
  struct PresenceListener {
    TavroPresenceHandler handler;
    void *context;
  };

  // Only a sound announcement reaches the handler; the rest go unlogged, so
  // a flood of them writes nothing.
  static void on_presence(natsConnection *, natsSubscription *, natsMsg *m, void *closure) {
    MsgPtr held(m);
    guarded_callback("presence", [&] {
      const char *data = natsMsg_GetData(m);
      std::string_view payload(data ? data : "", data ? natsMsg_GetDataLength(m) : 0);
      std::string node, service;
      if (!wire::parse_presence(natsMsg_GetSubject(m), payload, &node, &service)) return;
      ServiceAddress who{};
      std::memcpy(who.node, node.data(), node.size());
      std::memcpy(who.service, service.data(), service.size());
      const auto *l = static_cast<const PresenceListener *>(closure);
      l->handler(&who, l->context);
    });
  }

  // Ends the presence subscription once its callbacks have run.
  void stop_presence_locked() REQUIRES(mu_) {
    if (presence_sub_ && natsSubscription_Drain(presence_sub_) == NATS_OK)
      natsSubscription_WaitForDrainCompletion(presence_sub_, kFlushTimeoutMs);
    natsSubscription_Destroy(presence_sub_);
    presence_sub_ = nullptr;
    listener_.reset();
  }

  void release_locked() REQUIRES(mu_) {
    set_presence(nullptr, "");
    order_.close();
    if (recv_) natsConnection_Close(recv_);
    natsSubscription_Destroy(sub_);
    natsSubscription_Destroy(version_sub_);
    natsSubscription_Destroy(presence_sub_);
    natsConnection_Destroy(recv_);
    sub_ = version_sub_ = presence_sub_ = nullptr;
    listener_.reset();
    recv_ = nullptr;
    queue_ = nullptr;
  }

  Mutex mu_;
  RejectLog rejects_;  // its own lock
  StreamOrder order_;  // its own lock; opened and closed under mu_
  natsConnection *recv_ GUARDED_BY(mu_) = nullptr;
  natsSubscription *sub_ GUARDED_BY(mu_) = nullptr;
  natsSubscription *version_sub_ GUARDED_BY(mu_) = nullptr;
  natsSubscription *presence_sub_ GUARDED_BY(mu_) = nullptr;
  std::unique_ptr<PresenceListener> listener_ GUARDED_BY(mu_);
  // Written under mu_; read without it by the delivery thread.
  std::atomic<ReceiveQueue *> queue_{nullptr};
  std::vector<natsConnection *> pool_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
  std::string post_inbox_;                // set with the pool
  natsSubscription *post_sub_ = nullptr;  // on pool_[0]
  PostedSends posted_;
  RejectLog post_failures_;
  Mutex absent_mu_;
  // Subject -> steady ms.
  std::unordered_map<std::string, int64_t> absent_until_ GUARDED_BY(absent_mu_);
};

}  // namespace

Transport &nats_transport() {
  static Nats *n = new Nats;
  return *n;
}

}  // namespace tavro
