#include "platform/tavro/site_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/tavro/internal.h"
#include "platform/tavro/mutex.h"
#include "platform/tavro/setting_table.h"
#include "platform/tavro/settings.h"

namespace tavro {
namespace {

// Keys are small: a file above this is not a key file.
constexpr size_t kSiteKeyMax = 4096;

SiteKey read_key(const std::string &path) {
  SiteKey k;
  k.configured = true;
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  }
  if (!in && !in.eof()) bytes.clear();
  if (bytes.size() >= kSiteKeyMin && bytes.size() <= kSiteKeyMax) {
    k.usable = true;
    k.key = std::move(bytes);
  } else {
    write_log("MSG", app_name().c_str(), 0,
              "site key file " + printable(path) + " gives no key of " +
                  std::to_string(kSiteKeyMin) + " to " + std::to_string(kSiteKeyMax) +
                  " bytes: stream messages are neither sent nor taken");
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return k;
}

// The key read last and the file it came from; one per process.
struct KeyCache {
  Mutex mu;
  std::string path GUARDED_BY(mu);
  SiteKey key GUARDED_BY(mu);
};

KeyCache &key_cache() {
  static KeyCache *cache = new KeyCache;
  return *cache;
}

}  // namespace

SiteKey site_key() {
  std::string path = settings::site_key_file();
  KeyCache &c = key_cache();
  MutexLock lock(&c.mu);
  if (path != c.path) {
    c.key = path.empty() ? SiteKey{} : read_key(path);
    c.path = path;
  }
  return c.key;
}

// Each thread keeps a context keyed once: setting a key up costs about as
// much as the MAC of a small message, and a stream signs every message.
struct ThreadMac {
  std::string key;
  EVP_MAC_CTX *ctx = nullptr;
  ~ThreadMac() {
    EVP_MAC_CTX_free(ctx);
    OPENSSL_cleanse(key.data(), key.size());
  }
};

std::string site_mac(std::string_view key, std::initializer_list<std::string_view> parts) {
  // Fetched once: a fetch looks the algorithm up in the provider tables.
  static EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local ThreadMac t;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  bool ok = hmac != nullptr;
  if (ok && (!t.ctx || t.key != key)) {
    EVP_MAC_CTX_free(t.ctx);
    OPENSSL_cleanse(t.key.data(), t.key.size());
    t.key.assign(key);
    t.ctx = EVP_MAC_CTX_new(hmac);
    ok = t.ctx && EVP_MAC_init(t.ctx, reinterpret_cast<const unsigned char *>(key.data()),
                               key.size(), params) == 1;
    if (!ok) {
      EVP_MAC_CTX_free(t.ctx);
      t.ctx = nullptr;
    }
  } else if (ok) {
    ok = EVP_MAC_init(t.ctx, nullptr, 0, nullptr) == 1;  // the same key again
  }
  EVP_MAC_CTX *ctx = t.ctx;
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t n = 0;
  for (std::string_view part : parts) {
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(uint64_t{part.size()} >> (8 * i));
    ok = ok && EVP_MAC_update(ctx, len, sizeof len) == 1 &&
         EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(part.data()), part.size()) ==
             1;
  }
  ok = ok && EVP_MAC_final(ctx, mac, &n, sizeof mac) == 1;
  if (!ok) return {};  // matches no MAC: fails closed
  std::string hex(2 * n, '0');
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    hex[2 * i] = digits[mac[i] >> 4];
    hex[2 * i + 1] = digits[mac[i] & 15];
  }
  return hex;
}

bool same_mac(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavro
