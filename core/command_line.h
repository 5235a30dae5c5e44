// The command line: the DLGP service name, then NOTAGINFO, INFINITE,
// -MAXTIMEINQUEUE hours, -MAXQUEUEFILESIZE size, a send time-out in seconds
// or a directory, read from left to right. Keywords match in any case.
#ifndef CORE_COMMAND_LINE_H
#define CORE_COMMAND_LINE_H

#include <cstddef>
#include <string>
#include <vector>

#include "base/process.h"

constexpr size_t kMaxServiceNameLength = 15;
constexpr size_t kMaxArgumentLength = 255;
constexpr size_t kOptionsTextSize = 512;  // at most 511 characters

// -h, -? or --help in the place of the service name asks for the usage text.
bool IsHelpRequest(const std::string &upperFirst);
const char *UsageText();
// --version (any case) in its place asks for the version and commit.
bool IsVersionRequest(const std::string &upperFirst);

// Each argument turned to upper case.
std::vector<std::string> UpperCaseArguments(int argc, char **argv);

// ", OPTIONS:" and the arguments separated by ", ", cut to 511 characters.
std::string OptionsText(const std::vector<std::string> &upper);

// An empty text when the arguments can be used, else the console error
// (every text starts with a line break).
std::string CommandLineError(const std::vector<std::string> &upper);

// Reads the arguments after the service name into settings. The directory
// keeps the case it was given in, since file names are case-sensitive here.
// An option that takes a value and comes last leaves its setting as it was.
void ReadOptions(const std::vector<std::string> &upper, const std::vector<std::string> &given,
                 ProcessSettings *settings);

#endif
