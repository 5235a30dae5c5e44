// Requests into polls, and polls into the state file and back.
#include "tools/dlgp_sim/polls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lists/list_codes.h"
#include "lists/service_address.h"

namespace {

// Reads the names as equally wide slots, each ended by a null: the first name's length plus one
// gives the width of all. With "AB  " and "C   " the width is 5, so the second name starts at
// offset 5, and trimming the padding leaves "AB" and "C". The trim matters because a cancel
// compares names for equality. A null pointer or a count of zero or less gives an empty list.
std::vector<std::string> tagNames(const char *names, int32_t count) {
  std::vector<std::string> out;
  if (names == nullptr || count <= 0) return out;
  size_t width = std::strlen(names) + 1;
  for (int32_t i = 0; i < count; i++) {
    std::string n(names + static_cast<size_t>(i) * width);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    out.push_back(n);
  }
  return out;
}

// lastSent starts empty, so a poll built from a request or from the state file counts as having
// sent no value yet.
std::vector<SimTag> simTags(const std::vector<std::string> &names) {
  std::vector<SimTag> tags;
  for (const std::string &n : names) tags.push_back(SimTag{n, KindOfTag(n), {}});
  return tags;
}

// The bounded length keeps the read inside the array even when a name fills it with no null at its
// end.
std::string field(const char (&f)[TAVRO_NAME_LEN]) { return std::string(f, strnlen(f, TAVRO_NAME_LEN)); }

// snprintf cuts the text to 255 characters, so long names shorten the log line and never overrun
// the buffer.
std::string describe(const char *verb, const Poll &p) {
  char text[256];
  std::snprintf(text, sizeof text, "%s %s list %d of %s/%s: %zu tag(s), frequency %d, to %s/%s",
                verb, p.declared ? "DECL" : "GET", static_cast<int>(p.listId),
                field(p.reqSrc.node).c_str(), field(p.reqSrc.service).c_str(), p.tags.size(),
                static_cast<int>(p.frequency), field(p.dest.node).c_str(),
                field(p.dest.service).c_str());
  return text;
}

nlohmann::json addressJson(const ServiceAddress &a) {
  return {{"node", field(a.node)}, {"service", field(a.service)}};
}

// Sets *a only when both names leave room for a final null, which the memset supplies. A missing
// or mistyped member throws, so callers need to handle an exception as well as false.
bool addressFrom(const nlohmann::json &j, ServiceAddress *a) {
  std::string node = j.at("node").get<std::string>();
  std::string service = j.at("service").get<std::string>();
  if (node.size() >= TAVRO_NAME_LEN || service.size() >= TAVRO_NAME_LEN) return false;
  std::memset(a, 0, sizeof *a);
  std::memcpy(a->node, node.data(), node.size());
  std::memcpy(a->service, service.data(), service.size());
  return true;
}

// Leaves out nextDueMs, finished and each tag's lastSent. A poll read back is therefore due at
// once, while seq is kept so that its numbering goes on.
nlohmann::json pollJson(const Poll &p) {
  nlohmann::json tags = nlohmann::json::array();
  for (const SimTag &t : p.tags) tags.push_back(t.name);
  return {{"kind", p.declared ? "DECL" : "GET"},
          {"list_id", p.listId},
          {"frequency", p.frequency},
          {"seq", p.seq},
          {"req_src", addressJson(p.reqSrc)},
          {"dest", addressJson(p.dest)},
          {"rep_dest", addressJson(p.repDest)},
          {"tags", tags}};
}

// Throws on a poll the file does not describe whole.
Poll pollFrom(const nlohmann::json &j) {
  Poll p;
  // Any kind other than "DECL" is read as a GET.
  p.declared = j.at("kind").get<std::string>() == "DECL";
  p.listId = j.at("list_id").get<int32_t>();
  p.frequency = j.at("frequency").get<int32_t>();
  p.seq = j.at("seq").get<uint64_t>();
  if (!addressFrom(j.at("req_src"), &p.reqSrc) || !addressFrom(j.at("dest"), &p.dest) ||
      !addressFrom(j.at("rep_dest"), &p.repDest))
    throw std::runtime_error("an address name is too long");
  std::vector<std::string> names;
  for (const nlohmann::json &t : j.at("tags")) names.push_back(t.get<std::string>());
  p.tags = simTags(names);
  return p;
}

// A journal line: the poll as it now is, or its key when it went.
std::string putLine(const Poll &p) {
  return nlohmann::json{{"put", pollJson(p)}}.dump() + "\n";
}
// A drop needs only the key, list id and requesting source, since replaying it looks at nothing
// else.
std::string dropLine(const Poll &p) {
  return nlohmann::json{{"drop", {{"list_id", p.listId}, {"req_src", addressJson(p.reqSrc)}}}}
             .dump() +
         "\n";
}

}  // namespace

// The pointer leads into polls_, so it holds only while mu_ is held and until the vector grows or
// erases.
Poll *PollTable::find(int32_t listId, const ServiceAddress *reqSrc) {
  for (Poll &p : polls_)
    if (sameListId(p.listId, listId) && sameServiceAddress(&p.reqSrc, reqSrc))
      return &p;
  return nullptr;
}

size_t PollTable::Size() {
  tavro::MutexLock g(&mu_);
  return polls_.size();
}

// A request without tags replaces the poll of its key as the store
// service's lists replace the entry: a poll of no tags sends nothing.
bool PollTable::applyPoll(Poll p, std::string *what) {
  // Checked before the table is touched, so a refused request leaves an existing poll of the same
  // key as it was.
  if (p.dest.node[0] == '\0' || p.dest.service[0] == '\0') {
    *what = describe("refused (no reply address)", p);
    return false;
  }
  tavro::MutexLock g(&mu_);
  Poll *old = find(p.listId, &p.reqSrc);
  if (old != nullptr) {
    p.seq = old->seq;  // counters go on across a replaced request
    *old = p;
    *what = describe("replaced", p);
  } else {
    polls_.push_back(p);
    *what = describe("added", p);
  }
  // Appended under the same lock as the table change, so the journal's order is the order in which
  // the changes took effect.
  changes_ += putLine(p);
  return true;
}

bool PollTable::applyCancel(char *request, std::string *what) {
  StatusBlock blk;
  int32_t listId = 0, count = 0;
  char *names = nullptr;
  TAVRO_SERVER_PARSE_CANCREQ(request, nullptr, nullptr, &listId, nullptr, nullptr, &count,
                             nullptr, &names, &blk);
  if (tavro_failed(&blk)) {
    *what = "refused a CANC request that does not parse";
    return false;
  }
  std::vector<std::string> gone = tagNames(names, count);
  tavro::MutexLock g(&mu_);
  Poll *p = find(listId, TAVRO_SERVER_REQSRC(request));
  if (p == nullptr) {
    *what = "CANC for list " + std::to_string(listId) + ": no such poll";
    // True though nothing changed: the request was understood. No line was added to changes_, so
    // this cancel alone gives SaveChanges nothing to write.
    return true;
  }
  // As in the store service's lists, a cancel takes away the tags it
  // names, and the poll only with its last tag; one that names none of the
  // poll's tags (or no tag at all) changes nothing.
  size_t removed = std::erase_if(p->tags, [&](const SimTag &t) {
    return std::find(gone.begin(), gone.end(), t.name) != gone.end();
  });
  if (removed == 0) {
    *what = describe("kept (the CANC names none of its tags)", *p);
  } else if (p->tags.empty()) {
    *what = describe("cancelled", *p);
    changes_ += dropLine(*p);
    // The erase comes last because p points into the vector: the log text and the drop line have
    // to be made from the poll first.
    polls_.erase(polls_.begin() + (p - polls_.data()));
  } else {
    *what = describe("cut down", *p);
    changes_ += putLine(*p);
  }
  return true;
}

bool PollTable::Apply(char *request, std::string *what) {
  StatusBlock blk;
  uint32_t type = TAVRO_SERVER_TRANSTYPE(request);
  Poll p;
  int32_t count = 0;
  char *names = nullptr;
  if (type == TAVRO_TT_GET) {
    TAVRO_SERVER_PARSE_GETREQ(request, nullptr, nullptr, &p.listId, nullptr, nullptr, &count,
                              &p.frequency, nullptr, nullptr, &names, &blk);
    // A GET is answered at the reply destination of the message, while a DECL carries its own
    // address, which the parse below puts in p.dest.
    p.dest = *TAVRO_SERVER_REPDEST(request);
  } else if (type == TAVRO_TT_DECL) {
    p.declared = true;
    TAVRO_SERVER_PARSE_DECLREQ(request, nullptr, nullptr, &p.listId, nullptr, nullptr, &count,
                               &p.frequency, nullptr, nullptr, &p.dest, nullptr, &names, &blk);
    // The frequency means something only after a successful parse; a failed one falls through to
    // the common check below.
    if (!tavro_failed(&blk) && p.frequency < 0) {
      *what = "refused a DECL with a negative frequency (the store service polls those)";
      return false;
    }
  } else if (type == TAVRO_TT_CANC) {
    // Leaves before the common check because applyCancel parses the request with its own status
    // block.
    return applyCancel(request, what);
  } else {
    *what = "ignored a request of transaction type " + std::to_string(type);
    return false;
  }
  if (tavro_failed(&blk)) {
    *what = std::string("refused a ") + (p.declared ? "DECL" : "GET") +
            " request that does not parse";
    return false;
  }
  p.reqSrc = *TAVRO_SERVER_REQSRC(request);
  p.repDest = *TAVRO_SERVER_REPDEST(request);
  p.tags = simTags(tagNames(names, count));
  return applyPoll(p, what);
}

bool PollTable::SaveChanges(const std::string &path, std::string *error) {
  // Held to the end, so two saves cannot write their batches in the wrong order or disagree on
  // journalLines_.
  tavro::MutexLock files(&fileMu_);
  std::string lines;
  {
    tavro::MutexLock g(&mu_);
    // Only the swap needs mu_; the disk is written without it, so requests and replies are not
    // held up by a slow file.
    lines.swap(changes_);
  }
  if (lines.empty()) return true;
  size_t count = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  // With 4090 lines written, 6 more make 4096 and are appended, but 7 would make 4097 and bring a
  // new snapshot. The taken lines can then be dropped, as the table already contains their
  // changes.
  if (journalLines_ + count > kJournalLines) return writeSnapshot(path, error);
  std::ofstream out(path + ".log", std::ios::app);
  out << lines;
  // Flushed before the test below, so that a write error still in the buffer shows in the stream's
  // state.
  out.flush();
  if (!out) {
    *error = "cannot write " + path + ".log";
    return false;
  }
  journalLines_ += count;
  return true;
}

bool PollTable::Save(const std::string &path, std::string *error) {
  tavro::MutexLock files(&fileMu_);
  return writeSnapshot(path, error);
}

// The table as it is, changes not yet journalled included, so the journal
// starts empty.
bool PollTable::writeSnapshot(const std::string &path, std::string *error) {
  nlohmann::json polls = nlohmann::json::array();
  {
    // Copying the polls and clearing changes_ under one lock keeps a request from slipping in
    // between, where its line would be cleared without its poll being in the snapshot.
    tavro::MutexLock g(&mu_);
    for (const Poll &p : polls_)
      if (!p.finished) polls.push_back(pollJson(p));
    changes_.clear();
  }
  nlohmann::json doc = {{"version", 1}, {"polls", polls}};
  // Written beside the real file and renamed over it, so a kill during the write leaves the
  // previous snapshot whole.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << doc.dump(1) << "\n";
    out.flush();
    if (!out) {
      *error = "cannot write " + tmp;
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    *error = "cannot rename " + tmp + ": " + ec.message();
    return false;
  }
  // Only after the rename: removing the journal earlier would lose its changes if the process were
  // killed in between.
  std::filesystem::remove(path + ".log", ec);
  journalLines_ = 0;
  return true;
}

bool PollTable::Load(const std::string &path, std::string *error) {
  std::vector<Poll> loaded;
  std::ifstream in(path);
  try {
    // A missing snapshot is no error: the table starts empty and the journal is still read.
    if (in) {
      nlohmann::json doc = nlohmann::json::parse(in);
      if (doc.at("version").get<int>() != 1) throw std::runtime_error("unknown version");
      for (const nlohmann::json &j : doc.at("polls")) loaded.push_back(pollFrom(j));
    }
  } catch (const std::exception &e) {
    // The file is someone else's input: a bad one is reported, not trusted.
    *error = path + ": " + e.what();
    // polls_ has not been touched yet, so the table keeps what it held.
    return false;
  }
  // A kill may cut the journal's last line: the lines before it count.
  std::ifstream journal(path + ".log");
  std::string line;
  // Replays by key. From a snapshot of A (seq 3) and B, a put of A with seq 5 and a drop of B
  // leave only A with seq 5.
  while (std::getline(journal, line)) {
    try {
      nlohmann::json j = nlohmann::json::parse(line);
      bool put = j.contains("put");
      Poll p = put ? pollFrom(j.at("put")) : Poll{};
      if (!put) {
        p.listId = j.at("drop").at("list_id").get<int32_t>();
        if (!addressFrom(j.at("drop").at("req_src"), &p.reqSrc))
          throw std::runtime_error("an address name is too long");
      }
      auto same = [&](const Poll &q) {
        return sameListId(q.listId, p.listId) && sameServiceAddress(&q.reqSrc, &p.reqSrc);
      };
      // Everything that can throw on a bad line comes before this, so such a line removes nothing.
      // A put erases the old poll and adds the new one at the end; a drop of an unknown key does
      // nothing.
      std::erase_if(loaded, same);
      if (put) loaded.push_back(p);
    } catch (const std::exception &e) {
      // Loaded all the same, with *error set: the caller logs it.
      *error = path + ".log: " + e.what() + "; the lines from there on are not used";
      break;
    }
  }
  // The files are read into a local list first, so the lock is held only for the replacement.
  tavro::MutexLock g(&mu_);
  polls_ = loaded;
  return true;
}
