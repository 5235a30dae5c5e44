// Inside libtavro: reading and writing message bodies within their bounds.
// The layouts themselves are written down in docs/messages.md.
#ifndef TAVRO_MESSAGE_LAYOUT_H
#define TAVRO_MESSAGE_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "platform/tavro/tavro.h"
#include "platform/tavro/tavro_build.h"

namespace tavro {

// The largest message the library builds or parses: the server's maximum
// payload, above the largest stored record (20 MiB).
constexpr uint32_t kMaxMessageSize = 24u << 20;
// The largest data record a template may describe.
constexpr uint32_t kMaxRecordSize = 64u << 20;
// Templates a builder is handed come from the caller's memory, which has no
// stated length: the walk is bounded by what a message could hold.
constexpr uint32_t kMaxTplItems = kMaxMessageSize / TAVRO_TPL_ITEM_SIZE;

// A position in a received message. Every take checks the bytes it covers
// against the message size, and the message size was checked against the
// sane range before the first take.
struct BodyReader {
  char *msg = nullptr;
  uint32_t pos = 0;
  uint32_t end = 0;
  bool ok = true;

  uint32_t left() const { return ok ? end - pos : 0; }
  // Pointer to the next n bytes, or null (and ok = false) past the end.
  char *take(uint64_t n);
  uint32_t word();
  // A data template at the position: its item count and record size.
  TavroTplItem *data_template(uint32_t *items, uint32_t *record_size);
  // The tag names that end the message: count slots of the first name's
  // width, each NUL-terminated, filling the rest of the message exactly.
  char *tag_names(int32_t count);
};

// Size of a message whose header can be trusted to frame it (at least a
// header, at most kMaxMessageSize), else 0. Needs 8 readable bytes.
uint32_t framed_size(const char *msg);
// Opens the body of msg (after its template); false when msg does not frame.
bool open_body(char *msg, BodyReader *r);

// Writes a message into a buffer the caller sized exactly.
struct MessageWriter {
  char *p = nullptr;
  uint32_t pos = 0;

  void word(uint32_t v);
  void bytes(const void *src, uint32_t n);  // zeros when src is null
  void item(uint16_t type, uint32_t size, uint32_t count);
  // Template items describing an embedded data template of n items.
  void data_template_items(uint32_t n);
  // Template items of a per-tag array of `words` 32-bit words.
  void word_array_items(uint32_t tags, uint32_t words);
};
// Items that data_template_items and word_array_items write.
constexpr uint32_t kDataTemplateItems = 5;
constexpr uint32_t word_array_item_count(uint32_t words) { return 1 + words; }

// Allocates a message of size bytes (header included) and writes its
// header: a new transaction number, priority 5, the addresses of a (zeros
// when a is null). Null with blk loaded when too large or out of memory.
char *new_message(uint64_t size, uint32_t msg_type, uint32_t trans_type,
                  const TavroAddressing *a, uint32_t tpl_items, StatusBlock *blk,
                  MessageWriter *w);

// Checks a tag list handed to a builder: count slots of *width bytes, each
// NUL-terminated, *width being the first name's length plus one (taken from
// the names when *width is 0). False when they do not fit that layout.
bool check_tag_names(const char *names, int32_t count, uint32_t *width);

// The data record size and item count of a caller's data template.
bool template_size(const TavroTplItem *tpl, uint32_t *items, uint32_t *record_size);

}  // namespace tavro

#endif
