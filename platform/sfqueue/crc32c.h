// CRC-32C (Castagnoli), the checksum of every stored frame, head slot and
// segment trailer.
#ifndef SFQUEUE_CRC32C_H
#define SFQUEUE_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace sfq {

// Extends crc (0 to start) over n bytes. Uses the SSE4.2 instruction when
// the processor has it, else a table.
uint32_t crc32c(uint32_t crc, const void *data, size_t n);

}  // namespace sfq

#endif
