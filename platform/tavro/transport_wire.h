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

// A char[32] name field as text, read up to its NUL or its 32nd byte.
std::string field_name(const char *field);
// Keeps [A-Za-z0-9_-]; every other byte becomes %XX.
std::string escape(std::string_view name);
// "tavro.<node>.<service>": node cut at its first '.', both escaped.
std::string service_subject(std::string_view node, std::string_view service);
// "tavro.<node>._version".
std::string version_subject(std::string_view node);
// The setting node, else the host's name cut at its first '.'.
std::string local_node();
// 0 for a sound frame of len bytes, else TAVRO_E_MALFORMED with the
// reason in *why.
int32_t check_frame(const char *p, size_t len, std::string *why);

}  // namespace tavro::wire

#endif
