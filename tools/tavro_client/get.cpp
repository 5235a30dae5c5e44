// tavro_client get DLGP: a GET request through the gateway's store
// service, so the replies reach the client through its store queue. Also
// the pieces that declare and cancel share: the store service name, the
// tag slots and the data template of a request.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavro_client/commands.h"

namespace {

// Longest tag name in bytes, not counting the zero that ends its slot.
constexpr size_t kMaxTagName = 255;
constexpr uint32_t kMaxString = 1u << 20;

std::string upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
  // char can hold.
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool has_prefix(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }

// The type a gateway simulator gives a tag of this name (docs/dlgp_sim.md).
std::string type_from_name(const std::string &name) {
  // The prefixes are case-sensitive, as the tag name is not upper-cased: "cnt.A" falls through to
  // float.
  if (has_prefix(name, "CNT.")) return "int32";
  if (has_prefix(name, "I16.")) return "int16";
  if (has_prefix(name, "DBL.")) return "double";
  if (has_prefix(name, "STR.")) return "string:32";
  return "float";
}

// "int32", "int16", "float", "double", "bytes8" or "string:N".
bool tpl_item(const std::string &type, TavroTplItem *item) {
  struct Fixed {
    const char *name;
    uint16_t type;
    uint32_t size;
  };
  static const Fixed kFixed[] = {{"int32", TAVRO_DT_INT32, 4}, {"int16", TAVRO_DT_INT16, 2},
                                 {"float", TAVRO_DT_FLOAT, 4}, {"double", TAVRO_DT_DOUBLE, 8},
                                 {"bytes8", TAVRO_DT_BYTES8, 8}};
  // An item is type, a zero, size and count; the count of 1 makes each tag a scalar, not an array.
  for (const Fixed &f : kFixed)
    if (type == f.name) {
      *item = {f.type, 0, f.size, 1};
      return true;
    }
  if (!has_prefix(type, "string:")) return false;
  std::string n = type.substr(7);
  // At most seven digits means at most 9999999, so stoul cannot throw and the cast to 32 bits
  // loses nothing; the range check that follows does the rest.
  if (n.empty() || n.size() > 7 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  uint32_t size = static_cast<uint32_t>(std::stoul(n));
  if (size == 0 || size > kMaxString) return false;
  *item = {TAVRO_DT_STRING, 0, size, 1};
  return true;
}

// Blanks must be refused because tag_slots pads with them, and a trailing one could not be told
// from padding.
bool valid_tag(const std::string &name) {
  if (name.empty() || name.size() > kMaxTagName) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c > ' ' && c != 0x7f; });
}

// Slots of one width, every name blank-padded to the longest, so the
// first name's length gives the width as the layout requires.
std::string tag_slots(const std::vector<std::string> &tags, uint32_t *width) {
  // For "AB" and "WXYZ" w is 4, the block is "AB", two blanks, a zero, "WXYZ" and a zero, and the
  // width is 5 with the zero counted.
  size_t w = 0;
  for (const std::string &t : tags) w = std::max(w, t.size());
  std::string block;
  for (const std::string &t : tags) {
    std::string slot = t;
    slot.resize(w, ' ');
    block += slot;
    block.push_back('\0');
  }
  *width = static_cast<uint32_t>(w + 1);
  return block;
}

struct GetArgs {
  RequestArgs req;
  int32_t frequency = 10;
  int32_t lists = 1;  // requests for list ids list_id, list_id + 1, ...
};

int run_get(const GetArgs &g) {
  if (g.frequency <= 0) return complain("--frequency must be above 0 (tenths of a second)");
  RequestParts parts;
  TavroRequest r;
  if (int bad = prepare_request(g.req, &parts, &r)) return bad;
  r.frequency = g.frequency;
  char detail[160];
  std::snprintf(detail, sizeof detail, "every %.1f s, replies to %s/%s", g.frequency / 10.0,
                parts.target.node, parts.target.service);
  if (g.lists < 1 || g.lists > 10000) return complain("--lists must be 1 to 10000");
  if (static_cast<int64_t>(g.req.list_id) + g.lists - 1 > INT32_MAX)
    return complain("--list-id and --lists go past the largest list id");
  // One registration for every list: a client asking for many lists pays
  // its start-up once. The first that is not taken ends it.
  for (int32_t k = 0; k < g.lists; ++k) {
    r.list_id = g.req.list_id + k;
    if (int bad = send_request(g.req, "GET", parts, r, TAVRO_BLD_GETREQ, detail)) return bad;
  }
  return 0;
}

}  // namespace

// "PLANT" gives "PLANT_ST"; the 13-character "ABCDEFGHIJKLM" gives "DEFGHIJKLM_ST". The caller
// passes the name already upper-cased.
std::string store_service_of(const std::string &dlgp) {
  std::string base = dlgp.size() <= 12 ? dlgp : dlgp.substr(3);
  return base + "_ST";
}

// The options keep references to the fields of a, so it must outlive parsing; callers ensure this
// by capturing its shared pointer in the callback.
void add_request_options(CLI::App *sub, RequestArgs *a, bool with_data) {
  sub->add_option("DLGP", a->dlgp,
                  "the gateway's DLGP service name; the request goes to its store service "
                  "(<base>_ST, base = the name up to 12 characters, else without its first "
                  "three)")
      ->required();
  sub->add_option("--node", a->node, "the gateway's node (default: this node)");
  sub->add_option("--from", a->from, "this client's service name, the request source")
      ->capture_default_str();
  sub->add_option("--list-id", a->list_id, "list id of the request")->capture_default_str();
  sub->add_option("--tag", a->tags, "a tag name (repeat for more)")->required();
  sub->add_option("--device", a->device, "device named in the request");
  sub->add_option("--timeout", a->timeout_s, "seconds to wait for the store service to take it")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  // For cancel the types and reply fields thus stay empty, and prepare_request falls back to types
  // from the names and to this client as the target.
  if (!with_data) return;
  sub->add_option("--template", a->types,
                  "the tags' types, one per tag, comma-separated: int32, int16, float, double, "
                  "bytes8, string:N (default: from the names, as the gateway simulator types "
                  "them: CNT. int32, I16. int16, DBL. double, STR. string:32, else float)")
      ->delimiter(',');
  sub->add_option("--reply-node", a->reply_node, "node the data go to (default: this node)");
  sub->add_option("--reply-service", a->reply_service,
                  "service the data go to (default: --from, the service `listen` registers)");
}

int prepare_request(const RequestArgs &a, RequestParts *parts, TavroRequest *r) {
  // Fields not set below stay zero, such as the frequency of a cancel and the deadband pointer of
  // a GET, so callers must add their own values after this call.
  std::memset(r, 0, sizeof *r);
  std::string dlgp = upper(a.dlgp);  // the store process upper-cases its service name
  // The limit also bounds the store name: 12 characters plus "_ST" make 15, so the unchecked
  // set_name below always fits.
  if (dlgp.empty() || dlgp.size() > 15) return complain("DLGP must have 1 to 15 characters");
  std::string node = a.node.empty() ? this_node() : a.node;
  ServiceAddress self{};
  if (!set_name(self.node, this_node()) || !set_name(self.service, a.from))
    return complain("--from must have 1 to 31 characters");
  if (!set_name(parts->store.node, node)) return complain("--node must have 1 to 31 characters");
  set_name(parts->store.service, store_service_of(dlgp));
  // The target starts as this client and each reply option replaces only its own half:
  // --reply-service X alone gives this node and X.
  parts->target = self;
  if (!a.reply_node.empty() && !set_name(parts->target.node, a.reply_node))
    return complain("--reply-node must have 1 to 31 characters");
  if (!a.reply_service.empty() && !set_name(parts->target.service, a.reply_service))
    return complain("--reply-service must have 1 to 31 characters");
  for (const std::string &t : a.tags)
    if (!valid_tag(t))
      return complain("tag \"" + t + "\": a name is 1 to 255 characters without blanks");
  if (!a.types.empty() && a.types.size() != a.tags.size())
    return complain("--template names " + std::to_string(a.types.size()) + " type(s) for " +
                    std::to_string(a.tags.size()) + " tag(s)");
  // The template opens with a structure item whose size is the number of members, not bytes; three
  // tags make four items in all.
  parts->tpl.assign(1, {TAVRO_DT_STRUCT, 0, static_cast<uint32_t>(a.tags.size()), 1});
  for (size_t i = 0; i < a.tags.size(); ++i) {
    std::string type = a.types.empty() ? type_from_name(a.tags[i]) : a.types[i];
    TavroTplItem item;
    if (!tpl_item(type, &item)) return complain("unknown type \"" + type + "\" in --template");
    parts->tpl.push_back(item);
  }
  // Refusing a length equal to the field size leaves at least one zero from the memset after the
  // copied text.
  if (a.device.size() >= sizeof r->device) return complain("--device must be under 32 characters");
  std::memcpy(r->device, a.device.data(), a.device.size());
  parts->names = tag_slots(a.tags, &r->tags.name_width);

  // From here r points into parts, so this comes after the template and names are complete;
  // changing, moving or destroying parts before the build could leave those pointers dangling.
  r->addr.msg_src = self;
  r->addr.req_src = self;
  r->addr.msg_dest = parts->store;
  r->addr.rep_dest = parts->target;
  r->second = 1;
  r->list_id = a.list_id;
  // The same address serves as reply destination and as declared address, so data of a GET and of
  // a declaration follow the same options.
  r->declared = parts->target;
  r->tags.count = static_cast<int32_t>(a.tags.size());
  r->tags.names = parts->names.data();
  r->tags.data_tpl = parts->tpl.data();
  return 0;
}

// Builds, sends and frees one message; build is the only step that differs by kind, and r must
// still have its parts behind it.
int send_request(const RequestArgs &a, const char *kind, const RequestParts &parts,
                 const TavroRequest &r,
                 void (*build)(const TavroRequest *, char **, StatusBlock *),
                 const std::string &detail) {
  char *msg = nullptr;
  StatusBlock blk;
  TAVRO_SERVER_INITBLK(&blk);
  build(&r, &msg, &blk);
  if (tavro_failed(&blk) || msg == nullptr)
    return complain(std::string(kind) + " not built: " + block_reason(blk));
  // Read now because the message is freed before the success line prints it.
  uint32_t transnum = TAVRO_SERVER_TRANSNUM(msg);
  // The seconds are multiplied by 10 for the call, so the default 5 becomes 50; the option's limit
  // of 3600 keeps the product small.
  TAVRO_SERVER_SEND(a.timeout_s * 10, msg, &blk);
  // Freed before the result is checked, so a failed send releases the message too; blk is separate
  // and still holds the outcome.
  TAVRO_SERVER_FREEMSG(msg);
  std::string store = std::string(parts.store.node) + "/" + parts.store.service;
  if (tavro_failed(&blk))
    return complain(std::string(kind) + " to " + store + " failed: " + block_reason(blk));
  std::printf("sent %s list %d (transaction %u) to %s: %d tag(s), %s\n", kind,
              static_cast<int>(r.list_id), transnum, store.c_str(),
              static_cast<int>(r.tags.count), detail.c_str());
  return 0;
}

void add_get_command(CLI::App &app, int *status) {
  auto g = std::make_shared<GetArgs>();
  CLI::App *sub = app.add_subcommand(
      "get",
      "Ask a gateway for periodic replies through its store service; exit 0 when the store "
      "service took the request, else 1 with the reason");
  add_request_options(sub, &g->req, true);
  sub->add_option("--frequency", g->frequency, "reply period in tenths of a second (above 0)")
      ->capture_default_str();
  sub->add_option("--lists", g->lists,
                  "send N requests alike, for list ids --list-id to --list-id + N - 1 (1 to "
                  "10000); the first one not taken ends it")
      ->capture_default_str();
  sub->callback([g, status] { *status = run_get(*g); });
}
