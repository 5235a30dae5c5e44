// The transport beneath the registration and traffic calls: NATS in
// production, the in-process loopback in tests. transport.cpp holds the
// calls themselves and the state they share (registration, receive queue,
// held message); a backend moves bytes and reports facility-12 codes.
#ifndef TAVRO_TRANSPORT_H
#define TAVRO_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/tavro/receive_queue.h"
#include "platform/tavro/stream_wire.h"
#include "platform/tavro/tavro.h"

namespace tavro {

// A stream's way to its destination, on the sending side. One thread at a
// time uses it (the stream's).
class StreamLink {
 public:
  virtual ~StreamLink() = default;
  // 0 and whether the destination takes streams, or the code of a probe
  // that got no answer.
  virtual int32_t probe(bool *streams) = 0;
  // Sends without waiting; the replies come back marked with round.
  virtual int32_t publish(const wire::StreamTag &tag, uint32_t round, const char *msg,
                          size_t len) = 0;
  // The next reply to the stream, waiting up to wait_ms (0: only one that
  // is already there); false when none came.
  virtual bool next_reply(int32_t wait_ms, std::string *payload, uint32_t *round) = 0;
  // One message sent as TAVRO_SERVER_SEND sends it, for a destination that
  // does not take streams.
  virtual int32_t send_one(const char *msg, size_t len, int32_t timeout_ms) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Registers (node, service); its messages go into *queue. Returns 0 or
  // a code (TAVRO_E_NAME_IN_USE when a live process serves the name).
  virtual int32_t open(const std::string &node, const std::string &service,
                       ReceiveQueue *queue) = 0;
  // Ends the registration; refuses what is still queued.
  virtual void close() = 0;
  // Sends len bytes to (node, service), waiting up to timeout_ms for the
  // receiving application's acknowledgement. Thread-safe.
  virtual int32_t send(const std::string &node, const std::string &service,
                       const char *msg, size_t len, int32_t timeout_ms) = 0;
  // Sends len bytes to (node, service) without waiting: 0 once the message
  // is on its way. The receiver's answer comes back later; a refusal, no
  // receiver, or no answer within timeout_ms is written to the log. Posts
  // of one process leave in their order. Thread-safe.
  virtual int32_t post(const std::string &node, const std::string &service,
                       const char *msg, size_t len, int32_t timeout_ms) = 0;
  virtual int32_t ping(const std::string &node, const std::string &service,
                       int32_t timeout_ms) = 0;
  // The library version that answers on node; false when none answered.
  virtual bool version(const std::string &node, uint32_t v[4]) = 0;
  // A link for a new stream to (node, service). Thread-safe; the link
  // outlives any registration and any change of backend.
  virtual int32_t open_stream(const std::string &node, const std::string &service,
                              std::unique_ptr<StreamLink> *out) = 0;
  // Calls handler for every sound presence announcement until close, or
  // stops with a null handler (TAVRO_PRESENCE_LISTEN). A backend that
  // carries no presence takes it and never calls.
  virtual int32_t listen_presence(TavroPresenceHandler handler, void *context) {
    (void)handler;
    (void)context;
    return 0;
  }
};

Transport &nats_transport();
Transport &loopback_transport();

// Chooses the backend (tests switch back to NATS after loopback cases);
// a change ends any registration.
void transport_select(bool loopback);
// Ends any registration and empties the receive queue, as EXIT does.
void transport_reset();
// The receive queue of the registered service.
ReceiveQueue &transport_queue();
// A link for a new stream over the chosen backend.
int32_t transport_open_stream(const std::string &node, const std::string &service,
                              std::unique_ptr<StreamLink> *out);

// The record TAVRO_USR_GetApplicationID returns.
void set_application_id(const std::string &node, const std::string &service);

}  // namespace tavro

#endif
