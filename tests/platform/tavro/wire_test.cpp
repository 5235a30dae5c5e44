/*
 * Checks how the wire helpers turn a node, a service and a message frame into subjects on the
 * messaging server, and which frames they let in. The first tests build subjects and sort messages
 * into three kinds, told apart by the last part of the subject: req, rep or ctl. The arrival test
 * joins both sides, since check_arrival has to compare the kind named by the subject with the kind
 * found in the frame. The last test spoils a copy of one sound frame in a single way per row and
 * expects a refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/tavro/transport_wire.h"
#include "tests/platform/tavro/frames.h"

namespace w = tavro::wire;

TEST(Subjects, NodeIsCutAtItsFirstDotAndOddBytesAreEscaped) {
  // The node loses everything from its first dot on and keeps its letter case. In the service a
  // dot, star, blank or non-ASCII byte becomes a percent sign and two hex digits, so a.b turns
  // into a%2Eb and adds no level to the subject. The percent sign is escaped too, which keeps a
  // literal %20 apart from an escaped blank.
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

// Rights on the messaging server follow these subjects: a kind the table
// does not name must travel as control, never as data.
TEST(Subjects, EachKindOfMessageHasItsOwnSubject) {
  // The transaction type matters for requests only. TAVRO_TT_REFRESH_COLLABORATIVE is control as a
  // request but a reply as a reply, and a notification or an unknown message type such as 7 is
  // control even with TAVRO_TT_GET.
  struct Case {
    uint32_t msg_type, trans_type;
    w::Kind kind;
  } cases[] = {
      {TAVRO_MT_REQ, TAVRO_TT_GET, w::Kind::kRequest},
      {TAVRO_MT_REQ, TAVRO_TT_GETHIST, w::Kind::kRequest},
      {TAVRO_MT_REQ, TAVRO_TT_PUT, w::Kind::kRequest},
      {TAVRO_MT_REQ, TAVRO_TT_DECL, w::Kind::kRequest},
      {TAVRO_MT_REQ, TAVRO_TT_CANC, w::Kind::kRequest},
      {TAVRO_MT_REQ, TAVRO_TT_REFRESH_COLLABORATIVE, w::Kind::kControl},
      {TAVRO_MT_REQ, TAVRO_TT_RESUME_COLLABORATIVE, w::Kind::kControl},
      {TAVRO_MT_REQ, TAVRO_TT_COLLAB_SOURCE_FWD_STATUS, w::Kind::kControl},
      {TAVRO_MT_REQ, TAVRO_TT_SHUT, w::Kind::kControl},
      {TAVRO_MT_REQ, 0, w::Kind::kControl},
      {TAVRO_MT_REQ, 9999, w::Kind::kControl},
      {TAVRO_MT_REPLY, TAVRO_TT_GET, w::Kind::kReply},
      {TAVRO_MT_REPLY, TAVRO_TT_UNS, w::Kind::kReply},
      {TAVRO_MT_REPLY, TAVRO_TT_REFRESH_COLLABORATIVE, w::Kind::kReply},
      {TAVRO_MT_NOTIF, TAVRO_TT_SHUT, w::Kind::kControl},
      {TAVRO_MT_NOTIF, TAVRO_TT_DISCONNECT, w::Kind::kControl},
      {TAVRO_MT_NOTIF, TAVRO_TT_MSG, w::Kind::kControl},
      {TAVRO_MT_NOTIF, TAVRO_TT_STOPGET, w::Kind::kControl},
      {TAVRO_MT_NOTIF, TAVRO_TT_GET, w::Kind::kControl},
      {0, TAVRO_TT_GET, w::Kind::kControl},
      {7, TAVRO_TT_GET, w::Kind::kControl},
  };
  for (const Case &c : cases) {
    auto f = make_frame("n", "S", 0, 1, c.trans_type);
    // make_frame is told the transaction type but not the message type, so that field is
    // overwritten afterwards.
    tavro::wr32(f.data() + TAVRO_OFF_MSGTYPE, c.msg_type);
    EXPECT_EQ(w::kind_of(f.data()), c.kind) << c.msg_type << "/" << c.trans_type;
  }
  EXPECT_EQ(w::kind_subject("plant1.x", "MYSVC_ST", w::Kind::kRequest), "tavro.plant1.MYSVC_ST.req");
  EXPECT_EQ(w::kind_subject("plant1", "MYSVC_ST", w::Kind::kReply), "tavro.plant1.MYSVC_ST.rep");
  EXPECT_EQ(w::kind_subject("plant1", "MYSVC_ST", w::Kind::kControl), "tavro.plant1.MYSVC_ST.ctl");
  EXPECT_EQ(w::listen_subject("plant1", "MYSVC_ST"), "tavro.plant1.MYSVC_ST.*");
  w::Kind k;
  // Going from token to kind and back must give the same token, otherwise senders and listeners
  // would disagree about a subject.
  for (const char *token : {"req", "rep", "ctl"}) {
    ASSERT_TRUE(w::kind_of_token(token, &k)) << token;
    EXPECT_STREQ(w::kind_token(k), token);
  }
  // The match is exact: other letter case or a trailing blank is refused, and so is the last part
  // of the version subject.
  for (const char *token : {"", "data", "REQ", "ctl ", "_version"})
    EXPECT_FALSE(w::kind_of_token(token, &k)) << token;
}

// What a service takes in: a sound frame of the subject's kind only.
TEST(Subjects, AServiceTakesOnlyTheKindOfEachSubject) {
  auto get = make_frame("n", "S", 0, 1, TAVRO_TT_GET);
  tavro::wr32(get.data() + TAVRO_OFF_MSGTYPE, TAVRO_MT_REQ);
  auto shut = make_frame("n", "S", 0, 1, TAVRO_TT_SHUT);
  auto reply = make_frame("n", "S", 0, 1, TAVRO_TT_GET);
  tavro::wr32(reply.data() + TAVRO_OFF_MSGTYPE, TAVRO_MT_REPLY);
  std::vector<char> junk = {'j', 'u', 'n', 'k'};
  // The part after the last dot decides. A bare "req" is therefore accepted, while "tavro.n.S" is
  // refused because its last part is S.
  struct Case {
    const char *subject;
    const std::vector<char> *frame;
    int32_t code;
    const char *why;
  } cases[] = {
      {"tavro.n.S.req", &get, 0, ""},
      {"tavro.n.S.rep", &reply, 0, ""},
      {"tavro.n.S.ctl", &shut, 0, ""},
      {"tavro.n.S.req", &shut, TAVRO_E_REFUSED, "a ctl message on the req subject"},
      {"tavro.n.S.rep", &get, TAVRO_E_REFUSED, "a req message on the rep subject"},
      {"tavro.n.S.ctl", &reply, TAVRO_E_REFUSED, "a rep message on the ctl subject"},
      {"tavro.n.S.req", &junk, TAVRO_E_MALFORMED, "shorter than a message header"},
      {"tavro.n.S.data", &get, TAVRO_E_REFUSED, "no kind of message travels on this subject"},
      {"tavro.n.S", &get, TAVRO_E_REFUSED, "no kind of message travels on this subject"},
      {"req", &get, 0, ""},
      {"", &get, TAVRO_E_REFUSED, "no kind of message travels on this subject"},
  };
  for (const Case &c : cases) {
    w::Kind kind;
    std::string why;
    EXPECT_EQ(w::check_arrival(c.subject, c.frame->data(), c.frame->size(), &kind, &why), c.code)
        << c.subject;
    EXPECT_EQ(why, c.why) << c.subject;
  }
}

TEST(Subjects, NameFieldStopsAtThirtyTwoBytes) {
  // None of the 40 bytes is zero at first, so only the limit of 32 can end the name.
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
    // For the "short" row the cut is the size less 100, which leaves a received length of 100; a
    // cut of 0 keeps the whole frame.
    size_t len = c.cut ? f.size() - c.cut : f.size();
    EXPECT_EQ(w::check_frame(f.data(), len, &why), TAVRO_E_MALFORMED) << c.name;
  }
  EXPECT_EQ(w::check_frame(nullptr, 0, &why), TAVRO_E_MALFORMED);
}
