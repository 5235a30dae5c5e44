// What the transport puts on the wire besides messages: subjects, the
// control payloads of pings, acknowledgements and refusals, and the check
// every incoming frame passes before the application may see it.
#ifndef TAVRO_TRANSPORT_WIRE_H
#define TAVRO_TRANSPORT_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::wire {

// Header-less payloads; no sound frame starts with these bytes, since a
// frame starts with the signature 0x5A5A.
inline constexpr std::string_view kPing = "TAVRO-PING";
inline constexpr std::string_view kPong = "TAVRO-PONG";
inline constexpr std::string_view kAck = "TAVRO-ACK";
inline constexpr std::string_view kRefused = "TAVRO-REFUSED";  // then " reason"

// What a message is to the rights of the messaging server, and so the
// subject it travels on: requests (GET, GETHIST, PUT, DECL, CANC) on
// "<service subject>.req", replies of every kind on ".rep", and everything
// else (every notification, the management requests and any request of
// another type) on ".ctl". Unknown kinds count as control, so that a right
// to send data never carries a command the program does not know.
enum class Kind { kRequest = 0, kReply = 1, kControl = 2 };
inline constexpr int kKinds = 3;

// The kind of a message whose header is there (at least 292 bytes).
Kind kind_of(const char *msg);
// "req", "rep", "ctl".
const char *kind_token(Kind kind);
// The kind a subject's last token names; false for any other token.
bool kind_of_token(std::string_view token, Kind *kind);

// A char[32] name field as text, read up to its NUL or its 32nd byte.
std::string field_name(const char *field);
// Keeps [A-Za-z0-9_-]; every other byte becomes %XX.
std::string escape(std::string_view name);
// "tavro.<node>.<service>": node cut at its first '.', both escaped. A
// service listens beneath it, on one subject per kind.
std::string service_subject(std::string_view node, std::string_view service);
// service_subject + "." + kind_token(kind): where a message of kind goes.
std::string kind_subject(std::string_view node, std::string_view service, Kind kind);
// service_subject + ".*": the one subscription of a service, so that its
// messages are taken in on one thread, in the order they came.
std::string listen_subject(std::string_view node, std::string_view service);
// "tavro.<node>._version".
std::string version_subject(std::string_view node);
// The setting node, else the host's name cut at its first '.'.
std::string local_node();
// 0 for a sound frame of len bytes, else TAVRO_E_MALFORMED with the
// reason in *why.
int32_t check_frame(const char *p, size_t len, std::string *why);
// What a service takes in from subject: 0 and the message's kind for a
// sound frame whose kind is the one the subject's last token names; else
// the reason in *why (a frame that does not check, a kind that is not the
// subject's, a token that names no kind).
int32_t check_arrival(std::string_view subject, const char *p, size_t len, Kind *kind,
                      std::string *why);

}  // namespace tavro::wire

#endif
