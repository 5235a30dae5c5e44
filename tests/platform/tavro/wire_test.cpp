#include <gtest/gtest.h>

#include <string>

#include "platform/tavro/transport_wire.h"
#include "tests/platform/tavro/frames.h"

namespace w = tavro::wire;

TEST(Subjects, NodeIsCutAtItsFirstDotAndOddBytesAreEscaped) {
  struct Case {
    const char *node, *service, *subject;
  } cases[] = {
      {"plant1", "MYSVC_ST", "tavro.plant1.MYSVC_ST"},
      {"plant1.example.com", "MYSVC", "tavro.plant1.MYSVC"},
      {"Plant1", "mysvc", "tavro.Plant1.mysvc"},
      {"a-b", "x y", "tavro.a-b.x%20y"},
      {"n", "a.b*c>d", "tavro.n.a%2Eb%2Ac%3Ed"},
      {"n", "100%", "tavro.n.100%25"},
      {"n", "\xC3\xA9", "tavro.n.%C3%A9"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(w::service_subject(c.node, c.service), c.subject) << c.node << " " << c.service;
  EXPECT_EQ(w::version_subject("plant1.example"), "tavro.plant1._version");
  // Escaping keeps different names apart.
  EXPECT_NE(w::service_subject("n", "a b"), w::service_subject("n", "a_b"));
}

TEST(Subjects, NameFieldStopsAtThirtyTwoBytes) {
  char field[40];
  std::memset(field, 'x', sizeof field);
  EXPECT_EQ(w::field_name(field).size(), 32u);
  field[3] = 0;
  EXPECT_EQ(w::field_name(field), "xxx");
}

TEST(Frames, OnlySoundFramesPass) {
  auto sound = make_frame("n", "S", 24);
  tavro::wr32(sound.data() + TAVRO_OFF_TPLSIZE, 2);
  std::string why;
  EXPECT_EQ(w::check_frame(sound.data(), sound.size(), &why), 0) << why;

  struct Case {
    const char *name;
    void (*spoil)(std::vector<char> &);
    size_t cut;  // bytes taken off the received length
  } cases[] = {
      {"short", [](std::vector<char> &) {}, sound.size() - 100},
      {"signature", [](std::vector<char> &f) { f[0] = 0x5B; }, 0},
      {"size larger", [](std::vector<char> &f) { tavro::wr32(f.data() + 4, 317); }, 0},
      {"size smaller", [](std::vector<char> &f) { tavro::wr32(f.data() + 4, 300); }, 0},
      {"template past end", [](std::vector<char> &f) { tavro::wr32(f.data() + 288, 3); }, 0},
      {"template overflow", [](std::vector<char> &f) { tavro::wr32(f.data() + 288, 0xFFFFFFFFu); }, 0},
  };
  for (const Case &c : cases) {
    auto f = sound;
    c.spoil(f);
    size_t len = c.cut ? f.size() - c.cut : f.size();
    EXPECT_EQ(w::check_frame(f.data(), len, &why), TAVRO_E_MALFORMED) << c.name;
  }
  EXPECT_EQ(w::check_frame(nullptr, 0, &why), TAVRO_E_MALFORMED);
}
