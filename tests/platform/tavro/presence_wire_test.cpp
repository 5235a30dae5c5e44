// What a presence listener takes from the wire: only the subject the
// announcing side writes, with the marker as its payload.
#include <gtest/gtest.h>

#include <string>

#include "platform/tavro/presence_wire.h"

namespace {

using tavro::wire::kPresence;
using tavro::wire::parse_presence;
using tavro::wire::presence_subject;

TEST(PresenceWire, WhatIsAnnouncedParsesBackToItsNames) {
  struct Case {
    // The parsed node has its own column because announcing shortens it: "hmi1.plant.example" goes
    // out, and comes back, as "hmi1". In the last row the blank, dot and star travel as %20, %2E
    // and %2A, since a raw dot or star has a meaning of its own in a NATS subject.
    const char *node, *service, *subject, *parsedNode;
  } cases[] = {
      {"hmi1", "TAVRO_CLIENT", "tavro-presence.hmi1.TAVRO_CLIENT", "hmi1"},
      {"hmi1.plant.example", "CLI", "tavro-presence.hmi1.CLI", "hmi1"},  // cut at the dot
      {"node x", "svc.a*", "tavro-presence.node%20x.svc%2Ea%2A", "node x"},
  };
  for (const Case &c : cases) {
    std::string subject = presence_subject(c.node, c.service);
    EXPECT_EQ(subject, c.subject);
    // Filled beforehand so that a parse returning true without writing its outputs fails the
    // comparisons below.
    std::string node = "stale", service = "stale";
    ASSERT_TRUE(parse_presence(subject, kPresence, &node, &service)) << subject;
    EXPECT_EQ(node, c.parsedNode);
    EXPECT_EQ(service, c.service);
  }
}

// The first three rows spoil the payload under a sound subject; the others carry the right payload
// under a spoiled subject, so each row has one reason to be refused.
TEST(PresenceWire, AnythingElseIsRefusedAndLeavesNoNames) {
  const std::string sound = "tavro-presence.hmi1.CLI";
  struct Case {
    std::string subject, payload;
  } cases[] = {
      {sound, ""},
      {sound, "TAVRO-PRESENCE 2"},
      {sound, std::string(kPresence) + " "},
      {"tavro.hmi1.CLI", std::string(kPresence)},
      {"tavro-presence.hmi1", std::string(kPresence)},
      {"tavro-presence..CLI", std::string(kPresence)},
      {"tavro-presence.hmi1.", std::string(kPresence)},
      {"tavro-presence.hmi1.CLI.extra", std::string(kPresence)},
      {"tavro-presence.hm%2Ei1.CLI", std::string(kPresence)},   // a dot in a node
      {"tavro-presence.hmi1.C%00LI", std::string(kPresence)},   // a NUL
      {"tavro-presence.hmi1.C%4CI", std::string(kPresence)},    // a kept byte escaped
      {"tavro-presence.hmi1.C%2aI", std::string(kPresence)},    // lower-case hex
      {"tavro-presence.hmi1.CLI%2", std::string(kPresence)},    // cut escape
      {"tavro-presence.hmi1.C*I", std::string(kPresence)},
      {"tavro-presence." + std::string(32, 'n') + ".CLI", std::string(kPresence)},
      {"tavro-presence.hmi1." + std::string(32, 's'), std::string(kPresence)},
  };
  for (const Case &c : cases) {
    std::string node = "stale", service = "stale";
    EXPECT_FALSE(parse_presence(c.subject, c.payload, &node, &service)) << c.subject;
    // A refusal must clear both outputs, not just leave them alone: "stale" still standing here
    // fails the test.
    EXPECT_TRUE(node.empty() && service.empty()) << c.subject;
  }
  // The accepted side of the length limit: 31 characters pass for both names, while the rows above
  // refuse 32 in either one.
  std::string node, service;
  EXPECT_TRUE(parse_presence("tavro-presence." + std::string(31, 'n') + "." +
                                 std::string(31, 's'),
                             kPresence, &node, &service));
}

}  // namespace
