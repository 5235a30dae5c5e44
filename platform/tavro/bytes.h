// Little-endian reads and writes of message and file bytes, at any
// alignment: every fixed offset of a message, a list file or a stored record
// is read and written through these.
#ifndef TAVRO_BYTES_H
#define TAVRO_BYTES_H

#include <cstdint>

namespace tavro {

inline uint32_t rd32(const char *p) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}
inline uint16_t rd16(const char *p) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
inline void wr32(char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void wr16(char *p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
}

}  // namespace tavro

#endif
