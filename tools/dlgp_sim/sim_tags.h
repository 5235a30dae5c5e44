// The simulated tags of dlgp_sim: the prefix of a tag's name chooses how
// its value moves.
#ifndef TOOLS_DLGP_SIM_SIM_TAGS_H
#define TOOLS_DLGP_SIM_SIM_TAGS_H

#include <cstdint>
#include <string>

enum class TagKind { kCounter, kInt16, kRamp, kSine, kDouble, kString };

// "CNT." counter, "I16." 16-bit counter, "RAMP." ramp, "SIN." sine,
// "DBL." 64-bit float clock, "STR." text; any other name is a ramp.
TagKind KindOfTag(const std::string &name);
// Template type and element size of a kind (strings: stringSize bytes).
uint16_t TypeOfKind(TagKind kind);
uint32_t SizeOfKind(TagKind kind, uint32_t stringSize);
// The value of a tag at reply number seq (1 first) and time seconds,
// written into size bytes at out.
void WriteTagValue(TagKind kind, uint64_t seq, double seconds, char *out, uint32_t size);

#endif
