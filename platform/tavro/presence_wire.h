// A service's presence on the wire: the subject a registered service
// announces itself on when it registers and whenever its receiving
// connection comes back, and the check of what a listener receives there.
// The node and service are the subject's last two tokens, the one part of
// an announcement that the messaging server's rights vouch for (a user may
// publish only its own presence); the payload is a fixed marker.
#ifndef TAVRO_PRESENCE_WIRE_H
#define TAVRO_PRESENCE_WIRE_H

#include <string>
#include <string_view>

namespace tavro::wire {

// "TAVRO-PRESENCE 1": the marker and the format's version.
inline constexpr std::string_view kPresence = "TAVRO-PRESENCE 1";

// "tavro-presence.<node>.<service>", both escaped as in service_subject,
// the node cut at its first ".".
std::string presence_subject(std::string_view node, std::string_view service);
// What a listener subscribes to: every service's presence.
inline constexpr std::string_view kPresenceListen = "tavro-presence.*.*";

// True, with the node and service it names, for a sound announcement: the
// subject presence_subject wrote for names of 1 to 31 bytes and the
// payload kPresence. Anything else is false and leaves *node and *service
// empty.
bool parse_presence(std::string_view subject, std::string_view payload, std::string *node,
                    std::string *service);

}  // namespace tavro::wire

#endif
