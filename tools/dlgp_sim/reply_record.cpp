// Lines of the record file, written as the replies are sent.
#include "tools/dlgp_sim/reply_record.h"

#include <cerrno>
#include <cstring>

namespace {

// A name may fill all TAVRO_NAME_LEN bytes without a closing NUL, so the length is bounded by the
// array.
std::string field(const char (&f)[TAVRO_NAME_LEN]) {
  return std::string(f, strnlen(f, TAVRO_NAME_LEN));
}

// Names come from the requests, so a byte that would break a line or its
// blank-separated words is written as %XX, as tavro_client's record does.
std::string escaped(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    // c is unsigned, so bytes from 0x80 up fail the upper test and are escaped. "%" itself is
    // escaped to keep %XX unambiguous: "a b%" becomes "a%20b%25".
    if (c > ' ' && c < 0x7f && c != '%' && c != '=') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

ReplyRecord::~ReplyRecord() {
  if (file_) std::fclose(file_);
}

bool ReplyRecord::Open(const std::string &path, std::string *error) {
  tavro::MutexLock g(&mu_);
  file_ = std::fopen(path.c_str(), "a");
  if (file_ == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool ReplyRecord::Note(const ReplyMade &r) {
  tavro::MutexLock g(&mu_);
  (r.sent ? sent_ : failed_)++;
  // Without an open file the reply is still counted. After a failed write, later calls also end
  // here and return true.
  if (file_ == nullptr) return true;
  TavroTime t;
  TAVRO_SERVER_GETTIME(&t);
  int n = std::fprintf(file_, "time=%u.%03u list=%d from=%s/%s kind=%s reply=%llu trans=%u sent=%d",
                       t.seconds, t.fraction, static_cast<int>(r.listId),
                       escaped(field(r.reqSrc.node)).c_str(),
                       escaped(field(r.reqSrc.service)).c_str(), r.declared ? "UNS" : "GET",
                       static_cast<unsigned long long>(r.number), r.trans, r.sent ? 1 : 0);
  if (n >= 0 && !r.sent) n = std::fprintf(file_, " code=%d", static_cast<int>(r.code));
  // Output is buffered, so an error such as a full disk may show only at the flush.
  if (n < 0 || std::fputc('\n', file_) == EOF || std::fflush(file_) != 0) {
    std::fclose(file_);
    // Cleared so that neither Close nor the destructor closes the file a second time.
    file_ = nullptr;
    return false;
  }
  return true;
}

std::string ReplyRecord::Close() {
  tavro::MutexLock g(&mu_);
  // With 7 sent and 2 failed this gives "totals made=9 sent=7 failed=2", even when no file is
  // open.
  std::string totals = "totals made=" + std::to_string(sent_ + failed_) +
                       " sent=" + std::to_string(sent_) + " failed=" + std::to_string(failed_);
  if (file_) {
    std::fprintf(file_, "%s\n", totals.c_str());
    std::fclose(file_);
    file_ = nullptr;
  }
  return totals;
}
