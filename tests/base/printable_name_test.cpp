// PrintableName: a name field reaches the log with no byte that could
// break or forge a line, and a plain name unchanged.
#include "base/printable_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrintableName, EscapesEveryByteThatIsNotPrintableAscii) {
  struct Case {
    const char *name;
    std::string field;  // up to 32 bytes; the rest of the field is NUL
    std::string shown;
  };
  const Case cases[] = {
      {"plain name", "CLIENT_1.dom-a", "CLIENT_1.dom-a"},
      {"empty", "", ""},
      {"newline forging a line", "a\nMSG [X] b", "a\\x0AMSG [X] b"},
      {"escape sequence", "\x1b[2J", "\\x1B[2J"},
      {"delete and high bytes", "\x7f\x80\xff", "\\x7F\\x80\\xFF"},
      {"backslash, so escapes stay unambiguous", "a\\x0A", "a\\x5Cx0A"},
      {"blank and slash stay", "a b/..", "a b/.."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char field[TAVRO_NAME_LEN] = {};
    c.field.copy(field, sizeof field);
    char out[kPrintableNameSize];
    EXPECT_EQ(PrintableName(field, out), out);
    EXPECT_EQ(std::string(out), c.shown);
  }
}

// A field that fills all 32 bytes has no terminator: it ends there, and
// escaped whole it still fits the buffer.
TEST(PrintableName, FullFieldEndsAtItsWidthAndFitsEscaped) {
  char field[TAVRO_NAME_LEN + 4];
  std::string(TAVRO_NAME_LEN, '\x01').copy(field, TAVRO_NAME_LEN);
  std::string("TAIL").copy(field + TAVRO_NAME_LEN, 4);
  char out[kPrintableNameSize + 1];
  out[kPrintableNameSize] = 'Z';
  PrintableName(field, out);
  std::string expected;
  for (int i = 0; i < TAVRO_NAME_LEN; ++i) expected += "\\x01";
  EXPECT_EQ(std::string(out), expected);
  EXPECT_EQ(out[kPrintableNameSize], 'Z');
}

// Text of any length (a store file name of a command) is escaped the same
// way, NUL bytes included, and the temporary gives the field's escape.
TEST(PrintableName, LongerTextAndTheTemporaryEscapeAlike) {
  std::string text = std::string(300, 'f') + "\n" + std::string("\0\x1b\\", 3);
  EXPECT_EQ(PrintableText(text.data(), text.size()),
            std::string(300, 'f') + "\\x0A\\x00\\x1B\\x5C");
  EXPECT_EQ(PrintableText(nullptr, 4), "");
  char field[TAVRO_NAME_LEN] = "a\rb";
  EXPECT_EQ(std::string(Printable(field).s), "a\\x0Db");
}

}  // namespace
