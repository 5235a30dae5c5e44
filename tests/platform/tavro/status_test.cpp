/*
 * Exercises the library's status blocks, code texts, text helpers and transaction clock through
 * its public calls. A block is initialised, loaded with facility and code pairs and then
 * formatted; the table tests take that path through one helper and compare the resulting text. A
 * registered table stays in force after the call that added it, so tests running in one process
 * share what is registered. For that reason the tests that add tables for made-up facilities use
 * separate numbers: 77 and 78, 79 and 80, and 81 to 84.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/tavro/tavro.h"

namespace {

// Codes of an application above the library (facility 13), and the table
// of texts it registers for them.
enum : int32_t { kAppCodeBase = 13000, kAppFileMissing = 13161 };
const TavroCodeText kAppTexts[] = {{kAppFileMissing, "kAppFileMissing", "file not found"}};

// The text ERR_FMTBLK gives a block of one code.
std::string formatted(int32_t facility, int32_t code) {
  // The block must be initialised before it is loaded. The format call fills text before the right
  // side of && reads it, and the return copies the characters into a string. A failed format or a
  // null text gives an empty string.
  StatusBlock b;
  TAVRO_SERVER_INITBLK(&b);
  TAVRO_SERVER_LDBLK(facility, code, &b);
  char *text = nullptr;
  StatusBlock spare;
  return TAVRO_ERR_FMTBLK("T", &b, &text, &spare) == 1 && text ? text : "";
}

}  // namespace

TEST(StatusBlock, NewestEntryFirstAndTextPerEntry) {
  TAVRO_REGISTER_CODE_TEXTS(TAVRO_FAC_STORE, kAppTexts, 1);
  StatusBlock b;
  TAVRO_SERVER_INITBLK(&b);
  // A code of -1 marks an entry that is not in use, so an initialised block has it at index 0.
  // Formatting such a block returns 0 and leaves text null.
  EXPECT_EQ(b.code[0], -1);
  char *text = nullptr;
  EXPECT_EQ(TAVRO_ERR_FMTBLK("XXXX", &b, &text, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  // Each load goes in at index 0 and moves the older entries up: after these two, the store's code
  // is at 0, the pair 1 and 2 is at 1, and -1 at index 2 ends the list.
  TAVRO_SERVER_LDBLK(1, 2, &b);
  TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kAppFileMissing, &b);
  EXPECT_EQ(b.facility[0], TAVRO_FAC_STORE);
  EXPECT_EQ(b.code[0], kAppFileMissing);
  EXPECT_EQ(b.facility[1], 1);
  EXPECT_EQ(b.code[1], 2);
  EXPECT_EQ(b.code[2], -1);
  // Fatal on failure, because the next line builds a string from text, which must not be null.
  ASSERT_EQ(TAVRO_ERR_FMTBLK("XXXX", &b, &text, nullptr), 1);
  std::string t = text;
  EXPECT_NE(t.find("error=" + std::to_string(kAppFileMissing) + ": file not found"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("error=2: No such file or directory"), std::string::npos) << t;
}

TEST(StatusBlock, ElevenLoadsKeepTheNewestTen) {
  StatusBlock b;
  TAVRO_SERVER_INITBLK(&b);
  // Loads 13001 to 13011 into ten places. The newest, 13011, ends at index 0 and 13002 at index 9;
  // 13001 has dropped out.
  for (int i = 1; i <= 11; ++i) TAVRO_SERVER_LDBLK(TAVRO_FAC_STORE, kAppCodeBase + i, &b);
  EXPECT_EQ(b.code[0], kAppCodeBase + 11);
  EXPECT_EQ(b.code[9], kAppCodeBase + 2);
}

// Registered texts answer for their facility only, the first table that
// holds a code gives its text, and the library's facilities keep theirs.
TEST(CodeTexts, RegisteredTablesAnswerForTheirFacility) {
  constexpr int32_t kFacility = 77, kOther = 78;
  static const TavroCodeText first[] = {{5, "kFirstFive", "five, first table"},
                                        {6, "kFirstSix", "six"}};
  // Code 5 is in both tables with different texts, which shows that the earlier registration wins,
  // while 7 is found in the second table alone.
  static const TavroCodeText second[] = {{5, "kSecondFive", "five, second table"},
                                         {7, "kSecondSeven", "seven"}};
  static const TavroCodeText library[] = {{TAVRO_E_ARG, "kMine", "not the library's"},
                                          {2, "kMineToo", "not errno's"}};
  // Checked before the tables are registered, so that the text found for 5 later can come from
  // nowhere but them.
  EXPECT_EQ(formatted(kFacility, 5), "T: facility=77 error=5: unknown error 5");
  TAVRO_REGISTER_CODE_TEXTS(kFacility, first, 2);
  TAVRO_REGISTER_CODE_TEXTS(kFacility, second, 2);
  TAVRO_REGISTER_CODE_TEXTS(TAVRO_FAC_LIB, library, 2);
  TAVRO_REGISTER_CODE_TEXTS(TAVRO_FAC_SYSTEM, library, 2);
  // A null table and a count of zero both add nothing: code 6 of kOther stays unknown although
  // first holds a 6.
  TAVRO_REGISTER_CODE_TEXTS(kOther, nullptr, 2);
  TAVRO_REGISTER_CODE_TEXTS(kOther, first, 0);
  struct Case {
    int32_t facility, code;
    const char *text;
  } cases[] = {
      {kFacility, 5, "five, first table"},
      {kFacility, 6, "six"},
      {kFacility, 7, "seven"},
      {kFacility, 8, "unknown error 8"},
      {kOther, 6, "unknown error 6"},
      {TAVRO_FAC_LIB, TAVRO_E_ARG, "argument missing or out of range"},
      {TAVRO_FAC_SYSTEM, 2, "No such file or directory"},
  };
  for (const Case &c : cases) {
    std::string t = formatted(c.facility, c.code);
    // The search starts at index 3 to pass the colon of the leading "T: ". In "T: facility=77
    // error=6: six" it finds index 22, and the text begins at 24.
    EXPECT_EQ(t.substr(t.find(": ", 3) + 2), c.text) << t;
  }
}

// Registering a table again takes no room of its own: a fixture may
// register in every SetUp and later tables still find their place.
TEST(CodeTexts, RegisteringATableAgainChangesNothing) {
  static const TavroCodeText again[] = {{1, "kAgain", "registered many times"}};
  static const TavroCodeText later[] = {{1, "kLater", "registered after them"}};
  for (int i = 0; i < 100; ++i) TAVRO_REGISTER_CODE_TEXTS(79, again, 1);
  TAVRO_REGISTER_CODE_TEXTS(80, later, 1);
  EXPECT_EQ(formatted(79, 1), "T: facility=79 error=1: registered many times");
  EXPECT_EQ(formatted(80, 1), "T: facility=80 error=1: registered after them");
}

// A registration may come while other threads log their blocks.
TEST(CodeTexts, RegistrationBesideThreadsThatLog) {
  static const TavroCodeText tables[4][1] = {{{1, "kA", "a"}}, {{1, "kB", "b"}},
                                             {{1, "kC", "c"}}, {{1, "kD", "d"}}};
  // The reader discards its texts, since a lookup may run before or after the matching
  // registration and either answer is right. The text is checked after the join, when facility 84
  // must give the fourth table's "d".
  std::thread reader([] {
    for (int i = 0; i < 2000; ++i) formatted(81 + i % 4, 1);
  });
  for (int t = 0; t < 4; ++t) TAVRO_REGISTER_CODE_TEXTS(81 + t, tables[t], 1);
  reader.join();
  EXPECT_EQ(formatted(84, 1), "T: facility=84 error=1: d");
}

TEST(TextUtil, TrimFilterAndDumpStayInBounds) {
  char s[] = "   abc ";
  EXPECT_STREQ(tavro_lefttrim(s), "abc ");
  char c[] = "a\r\nb\n";
  TAVRO_FILTER_CRLF(c);
  EXPECT_STREQ(c, "ab");
  char buf[16] = "x";
  const char bytes[] = {'N', 'O', 'D', 'E', 1, 0, 'Z'};
  // The dump starts on the terminator of "x", so it continues that string. Bytes 1 and 0 print as
  // dots; the zero does not end the dump because the length is passed as 7. The returned pointer
  // is the new terminator, where a further dump could go on.
  char *end = TAVRO_DAL_ASCDUMP("L", bytes, 7, buf + 1, sizeof buf - 1);
  EXPECT_STREQ(buf, "x\nL [NODE..Z]");
  EXPECT_EQ(end, buf + std::strlen(buf));
  // Six bytes hold five characters and the terminator, so the output is cut inside the label.
  char tiny[6];
  TAVRO_DAL_ASCDUMP("LONGLABEL", bytes, 7, tiny, sizeof tiny);
  EXPECT_EQ(std::strlen(tiny), 5u);
}

TEST(Clock, TransactionNumbersIncreaseAndDiffIsMilliseconds) {
  uint32_t a = TAVRO_SERVER_GENERATE_TRANSNUM();
  uint32_t b = TAVRO_SERVER_GENERATE_TRANSNUM();
  EXPECT_GT(TAVRO_DIFFTIME(b, a), 0);
  // The difference is taken modulo 2^32 and read as signed, so it survives the wrap: from
  // 0xFFFFFFFF to 0 is 1 ms.
  EXPECT_EQ(TAVRO_DIFFTIME(0, 0xFFFFFFFFu), 1);
}

TEST(Clock, FirstTransactionNumberFollowsTheClock) {
  // A fresh process's first number is the clock itself, not a counter.
  uint32_t t = TAVRO_SERVER_GENERATE_TRANSNUM();
  TavroTime now;
  TAVRO_SERVER_GETTIME(&now);
  // The product is formed in 64 bits and then cut to 32, the width of a transaction number. The
  // signed difference may fall on either side of zero, hence the absolute value below.
  uint64_t ms = static_cast<uint64_t>(now.seconds) * 1000u + now.fraction;
  int32_t d = TAVRO_DIFFTIME(static_cast<uint32_t>(ms), t);
  EXPECT_LT(d < 0 ? -d : d, 1000);
}
