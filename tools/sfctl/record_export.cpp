/*
 * Turns one stored queue record into a JSON item and prints that item as one line. Decoding goes
 * in stages: the store time, then the message header, then the reply's tags. Each stage adds its
 * fields to the same item, and the first one that fails adds a reason and a hex dump and returns
 * what has been gathered so far. Text from the message passes a UTF-8 check on its way in, which
 * decides between the plain key and its hex key.
 */
#include "tools/sfctl/record_export.h"

#include <cmath>
#include <cstring>

#include "base/vocabulary.h"
#include "platform/tavro/bytes.h"
#include "platform/tavro/reply_tags.h"
#include "queues/stored_record.h"

namespace {

std::string hexOf(const char *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // A plain char may be signed; without the cast a byte such as 0xaf could shift to a negative
    // index. As unsigned it gives 10 and 15, so "af".
    unsigned char c = static_cast<unsigned char>(p[i]);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Well-formed UTF-8: no stray or overlong sequence, no surrogate, nothing
// above U+10FFFF.
bool isUtf8(const std::string &s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xc3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no case and yields 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    // The mask drops the length bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07
    // for four.
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Indexed by length, the smallest code point that needs that many bytes. The pair c0 80
    // decodes to 0, below 0x80, and is refused as overlong.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// A text that stays a JSON string when it is UTF-8, else its hex under
// the other key.
void putText(Item *o, const char *key, const char *hexKey, const std::string &text) {
  if (isUtf8(text))
    (*o)[key] = text;
  else
    (*o)[hexKey] = hexOf(text.data(), text.size());
}

// strnlen stops at the field's size, so a name that fills its field without a terminating zero is
// not read past its end.
Item addressOf(const ServiceAddress &a) {
  Item o = Item::object();
  putText(&o, "node", "node_hex", std::string(a.node, strnlen(a.node, sizeof a.node)));
  putText(&o, "service", "service_hex",
          std::string(a.service, strnlen(a.service, sizeof a.service)));
  return o;
}

Item tagItem(const ReplyTagValue &v) {
  Item t = Item::object();
  putText(&t, "name", "name_hex", v.name);
  t["type"] = DataTypeName(v.type);
  t["count"] = v.count;
  switch (v.form) {
    case ReplyTagValue::Form::kInteger: t["value"] = v.integer; break;
    case ReplyTagValue::Form::kReal:
      // JSON has no number for NaN or the infinities, so these go out as text.
      if (std::isfinite(v.real))
        t["value"] = v.real;
      else
        t["value"] = std::isnan(v.real) ? "nan" : v.real > 0 ? "inf" : "-inf";
      break;
    case ReplyTagValue::Form::kText: putText(&t, "value", "hex", v.bytes); break;
    case ReplyTagValue::Form::kBytes: t["hex"] = hexOf(v.bytes.data(), v.bytes.size()); break;
    case ReplyTagValue::Form::kMissing: t["value"] = nullptr; break;
  }
  return t;
}

// A type name as one word ("REMOVE STORE FILE" -> "REMOVE_STORE_FILE").
std::string word(const char *name) {
  // Trailing blanks go first, else they would end up as underscores at the end of the word.
  std::string s = name;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (char &c : s)
    if (c == ' ') c = '_';
  return s;
}

}  // namespace

Item exportRecordItem(int64_t n, const std::string &record) {
  Item r{{"n", n}};
  uint32_t stored = 0, size = 0;
  // Here the hex covers the whole record, as no message start is known; the later failures dump
  // the message alone.
  if (!decodeStoredRecord(record.data(), static_cast<uint32_t>(record.size()), &stored, &size)) {
    r["size"] = record.size();
    r["undecoded"] = "no store time";
    r["hex"] = hexOf(record.data(), record.size());
    return r;
  }
  const char *m = storedMessage(record.data());
  r["store_time"] = stored;
  r["stored"] = utcTime(stored);
  r["size"] = size;
  // Must come before the header fields are read, since those reads do not check the length
  // themselves.
  if (size < TAVRO_HDR_SIZE) {
    r["undecoded"] = "shorter than a message header";
    r["hex"] = hexOf(m, size);
    return r;
  }
  uint32_t msgType = tavro::rd32(m + TAVRO_OFF_MSGTYPE);
  uint32_t transType = tavro::rd32(m + TAVRO_OFF_TRANSTYPE);
  r["msg_type"] = word(MessageTypeName(msgType, "unknown"));
  r["kind"] = word(TransactionTypeName(transType, kHeaderDumpLastTransType, "unknown"));
  r["trans"] = tavro::rd32(m + TAVRO_OFF_TRANSNUM);
  ReplyTags tags;
  if (!DecodeReplyTags(m, size, &tags)) {
    // The parser gives only a yes or no, so the reason is worked out afterwards from the header:
    // first the message type, then the size field, and only then the contents.
    bool reply = msgType == TAVRO_MT_REPLY && (transType == TAVRO_TT_GET || transType == TAVRO_TT_UNS);
    r["undecoded"] = !reply ? "not a GET or UNS reply"
                     : tavro::rd32(m + TAVRO_OFF_SIZE) != size
                         ? "the header's size is not the record's"
                         : "the reply does not parse";
    r["hex"] = hexOf(m, size);
    return r;
  }
  r["list_id"] = tags.listId;
  r["src"] = addressOf(tags.src);
  Item list = Item::array();
  for (const ReplyTagValue &v : tags.tags) list.push_back(tagItem(v));
  r["tags"] = std::move(list);
  return r;
}

std::string exportLine(const Item &item) {
  // An indent of -1 keeps the dump on one line, and the replace handler substitutes bad bytes
  // where the default would throw.
  return item.dump(-1, ' ', false, Item::error_handler_t::replace);
}
