// TextBlock: texts formatted into a fixed block are cut at its end, always
// terminated, and an append into a full block changes nothing.
#include "base/text_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TextBlock, AppendsAndCutsAtTheEndOfTheBlock) {
  struct Case {
    const char *name;
    size_t size;
    std::vector<std::string> parts;
    std::string text;
  };
  // Sizes count the terminator: 7 bytes hold abcdef exactly, while 6 keep only abcde.
  const Case cases[] = {
      {"fits", 16, {"abc", "def"}, "abcdef"},
      {"exactly fills", 7, {"abc", "def"}, "abcdef"},
      {"first append cut", 4, {"abcdef"}, "abc"},
      {"second append cut", 6, {"abc", "def"}, "abcde"},
      {"append into a full block", 4, {"abc", "def"}, "abc"},
      {"empty appends", 8, {"", "ab", ""}, "ab"},
      {"one byte holds the terminator only", 1, {"abc"}, ""},
  };
  for (const Case &c : cases) {
    // The extra X is a guard: a terminator written at block[c.size] would replace it.
    std::vector<char> block(c.size + 1, 'X');  // one byte past the block
    TextBlock text(block.data(), c.size);
    for (const std::string &part : c.parts) text.Add("%s", part.c_str());
    EXPECT_EQ(std::string(text.text()), c.text) << c.name;
    // Length is what was kept, not what was asked for: abcdef in 4 bytes gives 3, not 6.
    EXPECT_EQ(text.length(), c.text.size()) << c.name;
    EXPECT_EQ(text.end(), block.data() + c.text.size()) << c.name;
    // Room includes the terminator's byte, so a full block still reports 1, not 0.
    EXPECT_EQ(text.room(), c.size - c.text.size()) << c.name;
    EXPECT_EQ(block[c.size], 'X') << c.name << ": written past the block";
  }
}

TEST(TextBlock, FormatsLikePrintf) {
  char block[64];
  TextBlock text(block, sizeof block);
  text.Add("entry=%d file=*%.3s*", 7, "abcdef");
  // Padding to width four leaves two blanks between ab and the bar.
  text.Add(" %-4s|", "ab");
  EXPECT_STREQ(text.text(), "entry=7 file=*abc* ab  |");
}

TEST(TextBlock, NullBlockHoldsNothing) {
  // Despite the stated size of 32, a null block must report no room.
  TextBlock text(nullptr, 32);
  text.Add("abc");
  EXPECT_EQ(text.text(), nullptr);
  EXPECT_EQ(text.length(), 0u);
  EXPECT_EQ(text.room(), 0u);
}

}  // namespace
