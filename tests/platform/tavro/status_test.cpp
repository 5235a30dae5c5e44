#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/tavro/tavro.h"

TEST(StatusBlock, NewestEntryFirstAndTextPerEntry) {
  StatusBlock b;
  TAVRO_SERVER_INITBLK(&b);
  EXPECT_EQ(b.code[0], -1);
  char *text = nullptr;
  EXPECT_EQ(TAVRO_ERR_FMTBLK("XXXX", &b, &text, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  TAVRO_SERVER_LDBLK(1, 2, &b);
  TAVRO_SERVER_LDBLK(13, 13161, &b);
  EXPECT_EQ(b.facility[0], 13);
  EXPECT_EQ(b.code[0], 13161);
  EXPECT_EQ(b.facility[1], 1);
  EXPECT_EQ(b.code[1], 2);
  EXPECT_EQ(b.code[2], -1);
  ASSERT_EQ(TAVRO_ERR_FMTBLK("XXXX", &b, &text, nullptr), 1);
  std::string t = text;
  EXPECT_NE(t.find("error=13161: file not found"), std::string::npos) << t;
  EXPECT_NE(t.find("error=2: No such file or directory"), std::string::npos) << t;
}

TEST(StatusBlock, ElevenLoadsKeepTheNewestTen) {
  StatusBlock b;
  TAVRO_SERVER_INITBLK(&b);
  for (int i = 1; i <= 11; ++i) TAVRO_SERVER_LDBLK(13, 13000 + i, &b);
  EXPECT_EQ(b.code[0], 13011);
  EXPECT_EQ(b.code[9], 13002);
}

TEST(TextUtil, TrimFilterAndDumpStayInBounds) {
  char s[] = "   abc ";
  EXPECT_STREQ(tavro_lefttrim(s), "abc ");
  char c[] = "a\r\nb\n";
  TAVRO_FILTER_CRLF(c);
  EXPECT_STREQ(c, "ab");
  char buf[16] = "x";
  const char bytes[] = {'N', 'O', 'D', 'E', 1, 0, 'Z'};
  char *end = TAVRO_DAL_ASCDUMP("L", bytes, 7, buf + 1, sizeof buf - 1);
  EXPECT_STREQ(buf, "x\nL [NODE..Z]");
  EXPECT_EQ(end, buf + std::strlen(buf));
  char tiny[6];
  TAVRO_DAL_ASCDUMP("LONGLABEL", bytes, 7, tiny, sizeof tiny);
  EXPECT_EQ(std::strlen(tiny), 5u);
}

TEST(Clock, TransactionNumbersIncreaseAndDiffIsMilliseconds) {
  uint32_t a = TAVRO_SERVER_GENERATE_TRANSNUM();
  uint32_t b = TAVRO_SERVER_GENERATE_TRANSNUM();
  EXPECT_GT(TAVRO_DIFFTIME(b, a), 0);
  EXPECT_EQ(TAVRO_DIFFTIME(0, 0xFFFFFFFFu), 1);
}

TEST(Clock, FirstTransactionNumberFollowsTheClock) {
  // A fresh process's first number is the clock itself, not a counter.
  uint32_t t = TAVRO_SERVER_GENERATE_TRANSNUM();
  TavroTime now;
  TAVRO_SERVER_GETTIME(&now);
  uint64_t ms = static_cast<uint64_t>(now.seconds) * 1000u + now.fraction;
  int32_t d = TAVRO_DIFFTIME(static_cast<uint32_t>(ms), t);
  EXPECT_LT(d < 0 ? -d : d, 1000);
}
