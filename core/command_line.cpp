// Reading the command line.
#include "core/command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// strtol's value, saturated at the 32-bit range; 0 for a text that does not
// start with a number (as the decimal conversion of an argument takes it).
int64_t decimalValue(const std::string &text) {
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  // strtoll stops at the long long limits on overflow, so a number of any length still ends at the
  // 32-bit limit: "99999999999" gives 2147483647.
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return v;
}

// A value outside low..high is replaced by otherwise, not moved to the nearer limit: 9000 hours
// with 1..8760 and 72 gives 72. The cast keeps the value as long as both limits fit in 32 bits.
int32_t inRangeOr(int64_t v, int64_t low, int64_t high, int32_t otherwise) {
  return v >= low && v <= high ? static_cast<int32_t>(v) : otherwise;
}

// An empty name passes here, so the caller tests for that first. The characters are read as
// unsigned char because iscntrl is undefined for negative values.
bool nameUsable(const std::string &name) {
  for (unsigned char c : name)
    if (c == '/' || std::iscntrl(c)) return false;
  return name != "." && name != "..";
}

}  // namespace

// Expects text already in upper case; "-h" matches only after UpperCaseArguments has turned it
// into "-H".
bool IsHelpRequest(const std::string &upperFirst) {
  return upperFirst == "-H" || upperFirst == "-?" || upperFirst == "--HELP";
}

bool IsVersionRequest(const std::string &upperFirst) { return upperFirst == "--VERSION"; }

const char *UsageText() {
  return "usage: store_process DLGP_SERVICE [NOTAGINFO] [INFINITE] [-MAXTIMEINQUEUE hours]\n"
         "                     [-MAXQUEUEFILESIZE size] [TIMEOUT_SECONDS | DIRECTORY]\n"
         "       store_process --version | --help\n"
         "\n"
         "Stores the replies of the DLGP service DLGP_SERVICE for their clients and\n"
         "forwards them, oldest first. Arguments after the service name, in any order\n"
         "and any case:\n"
         "  NOTAGINFO              accepted; changes nothing in the stored requests\n"
         "  INFINITE               hold before registering until SIGUSR1 arrives\n"
         "  -MAXTIMEINQUEUE hours  drop stored messages older than this (1..8760, default 72)\n"
         "  -MAXQUEUEFILESIZE size store queue size limit (0..1000000, default 0: none)\n"
         "  TIMEOUT_SECONDS        send time-out (default 3 seconds)\n"
         "  DIRECTORY              folder of the store queues (default: the data directory)\n"
         "SIGTERM or SIGINT end the process like a SHUT notification (exit status 0).\n";
}

std::vector<std::string> UpperCaseArguments(int argc, char **argv) {
  std::vector<std::string> upper;
  // Skipping argv[0] puts the service name at index 0 of the result.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    for (char &c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.push_back(a);
  }
  return upper;
}

std::string OptionsText(const std::vector<std::string> &upper) {
  std::string text = ", OPTIONS:";
  for (size_t i = 0; i < upper.size(); ++i) {
    if (i > 0) text += ", ";
    text += upper[i];
  }
  if (text.size() > kOptionsTextSize - 1) text.resize(kOptionsTextSize - 1);
  return text;
}

std::string CommandLineError(const std::vector<std::string> &upper) {
  // This test comes first because the ones below read upper[0].
  if (upper.empty() || upper[0].empty()) return "\nError: DLGP service name has not been specified";
  if (upper[0].size() > kMaxServiceNameLength) return "\nError: DLGP service name too long";
  if (!nameUsable(upper[0])) return "\nError: DLGP service name is not valid";
  for (size_t i = 1; i < upper.size(); ++i)
    if (upper[i].size() > kMaxArgumentLength) return "\nError: command line argument too long";
  return "";
}

// Both vectors must hold the same arguments at the same indexes: keywords are matched in upper,
// the directory is copied from given.
void ReadOptions(const std::vector<std::string> &upper, const std::vector<std::string> &given,
                 ProcessSettings *settings) {
  for (size_t i = 1; i < upper.size(); ++i) {
    const std::string &arg = upper[i];
    if (arg == "NOTAGINFO") {
      settings->noTagInfo = 1;
    } else if (arg == "INFINITE") {
      // The hold happened while the arguments were read.
    } else if (arg == "-MAXTIMEINQUEUE") {
      if (i + 1 < upper.size())
        settings->maxTimeInQueue = inRangeOr(decimalValue(upper[++i]), 1, 8760, 72);
    } else if (arg == "-MAXQUEUEFILESIZE") {
      if (i + 1 < upper.size())
        settings->maxQueueFileSize = inRangeOr(decimalValue(upper[++i]), 0, 1000000, 0);
    } else {
      // The time-out is kept in tenths of a second, so "5" gives 50. Leading digits are enough to
      // make an argument a time-out: "3data" gives 30. The product is 64-bit because 2147483647 *
      // 10 exceeds 32 bits; it is cut to INT32_MAX below.
      int64_t tenths = decimalValue(arg) * 10;
      if (tenths > 0) {
        settings->sendTimeout = static_cast<int32_t>(std::min<int64_t>(tenths, INT32_MAX));
      } else {
        // Zero, negative numbers and other texts count as a directory and put the time-out back to
        // 3 seconds, so order matters: "/data 10" ends with 100 tenths, "10 /data" with 30.
        settings->sendTimeout = 30;
        std::snprintf(settings->directory, sizeof settings->directory, "%s", given[i].c_str());
      }
    }
  }
}
