// tavro_client declare DLGP: a declaration of unsolicited data through
// the gateway's store service. Frequency 0 or more: the gateway answers
// the declaration itself; negative: the store service polls the tags and
// passes on only the values that moved past their deadbands.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavro_client/commands.h"

namespace {

// The callback holds this through a shared pointer, because the options are bound to its fields
// and parsed after the command has been added.
struct DeclareArgs {
  RequestArgs req;
  int32_t frequency = 10;
  std::vector<std::string> deadbands;
};

// "none", "abs:V" (absolute) or "pct:V" (percent of the last value).
bool parse_deadband(const std::string &text, TavroDeadband *d) {
  if (text == "none") {
    *d = {0, 0.0f};
    return true;
  }
  // rfind with position 0 matches only at the start, so this is a prefix test: "pct:2.5" gives
  // kind 2 and the number "2.5".
  uint32_t kind = text.rfind("abs:", 0) == 0 ? 1 : text.rfind("pct:", 0) == 0 ? 2 : 0;
  if (kind == 0) return false;
  std::string number = text.substr(4);
  char *end = nullptr;
  float v = std::strtof(number.c_str(), &end);
  // Trailing text such as "5x" is refused through end; the negated comparison also catches NaN,
  // and the upper bound catches the infinity strtof returns on overflow.
  if (number.empty() || end == nullptr || *end != '\0' || !(v >= 0.0f) || v > 3.0e38f)
    return false;
  *d = {kind, v};
  return true;
}

int run_declare(const DeclareArgs &g) {
  RequestParts parts;
  TavroRequest r;
  if (int bad = prepare_request(g.req, &parts, &r)) return bad;
  // Set only now, because prepare_request zeroes the whole of r.
  r.frequency = g.frequency;
  const std::vector<std::string> &given = g.deadbands;
  // With three tags, zero, one or three deadbands pass; two are refused, as they could not be
  // matched to tags.
  if (given.size() > 1 && given.size() != g.req.tags.size())
    return complain("give one --deadband for every tag, or one for all");
  // One entry is stored per tag even when no option was given, so the array runs parallel to the
  // tag slots.
  for (size_t i = 0; i < g.req.tags.size(); ++i) {
    TavroDeadband d = {0, 0.0f};
    if (!given.empty() && !parse_deadband(given.size() == 1 ? given[0] : given[i], &d))
      return complain("a deadband is none, abs:V or pct:V with V 0 or more");
    parts.deadbands.push_back(d);
  }
  // The pointer is taken after the last push_back, since growth can move the vector's storage;
  // parts must then stay unchanged until the message is built.
  r.tags.deadbands = parts.deadbands.data();
  char detail[160];
  // Only the wording differs here: the signed frequency itself goes into the request, and -25 is
  // printed as 2.5 s.
  if (g.frequency < 0)
    std::snprintf(detail, sizeof detail, "polled by the store service every %.1f s, data to %s/%s",
                  -g.frequency / 10.0, parts.target.node, parts.target.service);
  else
    std::snprintf(detail, sizeof detail, "frequency %d, data to %s/%s",
                  static_cast<int>(g.frequency), parts.target.node, parts.target.service);
  return send_request(g.req, "DECL", parts, r, TAVRO_BLD_DECLREQ, detail);
}

}  // namespace

void add_declare_command(CLI::App &app, int *status) {
  auto g = std::make_shared<DeclareArgs>();
  CLI::App *sub = app.add_subcommand(
      "declare",
      "Declare tags for unsolicited data through a gateway's store service; exit 0 when the "
      "store service took the declaration, else 1 with the reason");
  add_request_options(sub, &g->req, true);
  sub->add_option("--frequency", g->frequency,
                  "tenths of a second; 0 or more: the gateway sends changes itself, negative: "
                  "the store service polls every -N tenths and sends the changes")
      ->capture_default_str();
  sub->add_option("--deadband", g->deadbands,
                  "none, abs:V or pct:V; one for all tags, or one per tag in order "
                  "(default none)");
  sub->callback([g, status] { *status = run_declare(*g); });
}
