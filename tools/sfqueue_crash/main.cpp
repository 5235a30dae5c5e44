// sfqueue_crash: a queue writer meant to be killed, and the checker that
// looks at what the queue holds afterwards.
//
//   sfqueue_crash write --dir D --log L [--seed N] [--ops N]
//   sfqueue_crash check --dir D --log L
//
// The writer appends and removes records at random and notes every step in
// the side log L, synced before and after each call: "a SEQ LEN" before an
// append, "A SEQ" once it returned, "R SEQ" before a remove. The checker
// reads a copy of the queue and verifies that every acknowledged append is
// there exactly once and in order, that nothing else is (an append in
// flight at the kill may or may not be), that only the last removal may
// have been undone by the kill, and that every record's bytes are intact.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sfqueue/sfqueue.h"

namespace {

struct Queue {
  std::unique_ptr<sfq::ISFQueueReader> reader;
  std::unique_ptr<sfq::ISFQueueWriter> writer;
  bool open(const std::string &dir) {
    void *r = nullptr, *w = nullptr;
    if (sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueReader, sfq::IID_ISFQueueReader, &r) < 0 ||
        sfq::SFQueueCreateInstance(sfq::CLSID_SFQueueWriter, sfq::IID_ISFQueueWriter, &w) < 0)
      return false;
    reader.reset(static_cast<sfq::ISFQueueReader *>(r));
    writer.reset(static_cast<sfq::ISFQueueWriter *>(w));
    return reader->Initialize("crash", dir, 1 << 24, 1 << 24, 0, "", "", "", 0) >= 0 &&
           writer->Initialize("crash", dir, 1 << 24, 1 << 24, 0, "", "", "", 0) >= 0;
  }
};

std::string record_of(uint32_t seq, uint32_t len) {
  std::string r(len, '\0');
  for (uint32_t i = 0; i < len; ++i) r[i] = static_cast<char>((seq * 131u + i * 7u) & 0xff);
  for (int i = 0; i < 4; ++i) r[static_cast<size_t>(i)] = static_cast<char>(seq >> (8 * i));
  return r;
}

uint32_t seq_of(const char *p) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

struct SideLog {
  std::map<uint32_t, uint32_t> intents;  // seq -> length
  std::set<uint32_t> acked;
  std::vector<uint32_t> removes;
  uint32_t max_seq = 0;
};

SideLog read_log(const std::string &path) {
  SideLog s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    char kind = 0;
    uint32_t seq = 0, len = 0;
    if (!(ls >> kind >> seq)) continue;  // a line torn by the kill
    if (kind == 'a' && (ls >> len)) {
      s.intents[seq] = len;
      if (seq > s.max_seq) s.max_seq = seq;
    } else if (kind == 'A') {
      s.acked.insert(seq);
    } else if (kind == 'R') {
      s.removes.push_back(seq);
    }
  }
  return s;
}

void note(int fd, const std::string &line) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      ::fdatasync(fd) != 0) {
    std::perror("side log");
    std::exit(2);
  }
}

int run_writer(const std::string &dir, const std::string &log, uint64_t seed, long ops) {
  Queue q;
  if (!q.open(dir)) {
    std::fprintf(stderr, "queue %s could not be opened\n", dir.c_str());
    return 2;
  }
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(log.c_str());
    return 2;
  }
  // After a kill an unacknowledged append may or may not be stored, so
  // the numbers go on after every number ever announced.
  uint32_t next = read_log(log).max_seq + 1;
  std::mt19937_64 rng(seed);
  std::vector<char> buf(1 << 24);
  for (long i = 0; ops <= 0 || i < ops; ++i) {
    if (rng() % 100 < 60) {
      uint32_t len = rng() % 50 == 0 ? 8 + static_cast<uint32_t>(rng() % 200000)
                                     : 8 + static_cast<uint32_t>(rng() % 3000);
      std::string rec = record_of(next, len);
      note(fd, "a " + std::to_string(next) + " " + std::to_string(len) + "\n");
      if (q.writer->Append(rec.data(), static_cast<int32_t>(len)) < 0) {
        std::fprintf(stderr, "append %u failed\n", next);
        return 3;
      }
      note(fd, "A " + std::to_string(next) + "\n");
      ++next;
    } else {
      int32_t len = 0;
      if (q.reader->Read(static_cast<int32_t>(buf.size()), buf.data(), &len) < 0) {
        std::fprintf(stderr, "read failed\n");
        return 3;
      }
      if (len < 4) continue;
      note(fd, "R " + std::to_string(seq_of(buf.data())) + "\n");
      if (q.reader->Remove() < 0) {
        std::fprintf(stderr, "remove failed\n");
        return 3;
      }
    }
  }
  return 0;
}

int run_check(const std::string &dir, const std::string &log, bool quiet) {
  SideLog s = read_log(log);
  // Reading drains the queue, so the check works on a copy.
  std::string copy = dir + ".check";
  std::error_code ec;
  if (!std::filesystem::exists(dir)) {
    // Killed before the queue was first opened: nothing may be missing.
    bool none = s.acked.empty();
    if (!quiet || !none) std::printf("no queue; %zu acknowledged records\n", s.acked.size());
    return none ? 0 : 1;
  }
  std::filesystem::remove_all(copy, ec);
  std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive, ec);
  if (ec) {
    std::fprintf(stderr, "copy of %s failed: %s\n", dir.c_str(), ec.message().c_str());
    return 2;
  }
  std::vector<uint32_t> got;
  int bad = 0;
  {
    Queue q;
    if (!q.open(copy)) return 2;
    std::vector<char> buf(1 << 24);
    for (long i = 0; i < 100000000; ++i) {
      int32_t len = 0;
      if (q.reader->Read(static_cast<int32_t>(buf.size()), buf.data(), &len) < 0) {
        std::fprintf(stderr, "read failed\n");
        return 2;
      }
      if (len == 0) break;
      uint32_t seq = len >= 4 ? seq_of(buf.data()) : 0;
      auto it = s.intents.find(seq);
      if (it == s.intents.end() || it->second != static_cast<uint32_t>(len) ||
          std::memcmp(record_of(seq, it->second).data(), buf.data(), it->second) != 0) {
        std::fprintf(stderr, "record %u (%d bytes) was never appended or is damaged\n", seq, len);
        ++bad;
      }
      got.push_back(seq);
      if (q.reader->Remove() < 0) return 2;
    }
  }
  std::filesystem::remove_all(copy, ec);

  std::set<uint32_t> removed(s.removes.begin(), s.removes.end());
  uint32_t last_removed = s.removes.empty() ? 0 : s.removes.back();
  std::set<uint32_t> present;
  int again = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0 && got[i] <= got[i - 1]) {
      std::fprintf(stderr, "record %u after %u: out of order or twice\n", got[i], got[i - 1]);
      ++bad;
    }
    present.insert(got[i]);
    if (removed.count(got[i])) {
      ++again;
      if (got[i] != last_removed) {
        std::fprintf(stderr, "record %u came back although later removals held\n", got[i]);
        ++bad;
      }
    }
  }
  for (uint32_t seq : s.acked) {
    if (!removed.count(seq) && !present.count(seq)) {
      std::fprintf(stderr, "acknowledged record %u is missing\n", seq);
      ++bad;
    }
  }
  if (!quiet || bad)
    std::printf("checked %zu records: %zu acknowledged, %zu removals, %d came again, %d faults\n",
                got.size(), s.acked.size(), s.removes.size(), again, bad);
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Queue writer to be killed at random moments, and its checker"};
  app.require_subcommand(1);
  std::string dir, log;
  uint64_t seed = 1;
  long ops = 0;
  bool quiet = false;
  auto *w = app.add_subcommand("write", "append and remove at random, noting each step in the side log");
  w->add_option("--dir", dir, "queue directory")->required();
  w->add_option("--log", log, "side log of the steps")->required();
  w->add_option("--seed", seed, "random seed");
  w->add_option("--ops", ops, "steps before a normal end (0: until killed)");
  auto *c = app.add_subcommand("check", "verify the queue against the side log (exit 1 on a fault)");
  c->add_option("--dir", dir, "queue directory")->required();
  c->add_option("--log", log, "side log of the steps")->required();
  c->add_flag("--quiet", quiet, "print only when a fault is found");
  CLI11_PARSE(app, argc, argv);
  if (w->parsed()) return run_writer(dir, log, seed, ops);
  return run_check(dir, log, quiet);
}
