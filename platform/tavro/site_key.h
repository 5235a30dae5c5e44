// The site key: a secret every process of a site shares, named by the
// setting site_key_file (a file, or a credential the service manager
// hands over). With it, stream messages and the acknowledgements and
// refusals that answer them carry an HMAC-SHA256, so a stranger who sees
// every message on an open server can neither steer a stream nor
// acknowledge for its receiver. The key and its file's contents are never
// logged; only the file's name is.
#ifndef TAVRO_SITE_KEY_H
#define TAVRO_SITE_KEY_H

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavro {

struct SiteKey {
  bool configured = false;  // site_key_file is set
  bool usable = false;      // and its file gave a key of at least kSiteKeyMin bytes
  std::string key;
};

inline constexpr size_t kSiteKeyMin = 16;

// The key as the settings name it now; the file is read again only when
// the setting changes. A key that is configured but not usable is logged
// once per file name, and every stream then fails closed.
SiteKey site_key();

// HMAC-SHA256 of the parts under key, each part framed by its length so
// that no two lists of parts give the same input; 64 hex digits.
std::string site_mac(std::string_view key, std::initializer_list<std::string_view> parts);

// Compares two MACs in time that does not depend on where they differ.
bool same_mac(std::string_view a, std::string_view b);

}  // namespace tavro

#endif
