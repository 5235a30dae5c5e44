// The polls and subscriptions of dlgp_sim, keyed by list id (up to its
// sign) and requesting source, and the state file that keeps them.
#ifndef TOOLS_DLGP_SIM_POLLS_H
#define TOOLS_DLGP_SIM_POLLS_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tavro/mutex.h"
#include "platform/tavro/tavro.h"
#include "tools/dlgp_sim/sim_tags.h"

struct SimTag {
  std::string name;
  TagKind kind;
  std::vector<char> lastSent;  // a subscription's value last sent; empty: none
};

struct Poll {
  bool declared = false;  // DECL: UNS replies on change; else GET replies
  int32_t listId = 0;
  int32_t frequency = 0;  // tenths of a second
  ServiceAddress reqSrc{};
  ServiceAddress dest{};     // where the replies go
  ServiceAddress repDest{};  // the reply destination the request named
  std::vector<SimTag> tags;
  uint64_t seq = 0;        // replies (or samples) made so far
  uint64_t nextDueMs = 0;  // 0: due now
  bool finished = false;   // a one-shot GET that was answered
};

// The state file is a snapshot (path) and a journal of the polls changed
// since (path + ".log", one JSON line each). Writing the whole table at
// every request made taking in N polls cost N^2/2 poll records; a change
// now appends its line, and the snapshot is written anew (the journal
// emptied) at Save and once the journal holds kJournalLines lines.
class PollTable {
 public:
  static constexpr size_t kJournalLines = 4096;

  // Applies a GET, DECL or CANC request; *what says what happened (for
  // the log). False when the request was refused.
  bool Apply(char *request, std::string *what);
  // Writes the changes applied since the last call to the journal (or a
  // new snapshot when it is long); false with *error on failure.
  bool SaveChanges(const std::string &path, std::string *error) EXCLUDES(fileMu_, mu_);
  // Writes the snapshot and empties the journal; false with *error.
  bool Save(const std::string &path, std::string *error) EXCLUDES(fileMu_, mu_);
  // The snapshot, then the journal's changes in order.
  bool Load(const std::string &path, std::string *error) EXCLUDES(mu_);
  // Runs f on the polls under the table's lock.
  template <typename F>
  void With(F f) EXCLUDES(mu_) {
    tavro::MutexLock g(&mu_);
    f(polls_);
  }
  size_t Size();

 private:
  // fileMu_ before mu_: a save holds the files while it takes the table.
  tavro::Mutex fileMu_ ACQUIRED_BEFORE(mu_);
  size_t journalLines_ GUARDED_BY(fileMu_) = 0;
  tavro::Mutex mu_;
  std::vector<Poll> polls_ GUARDED_BY(mu_);
  std::string changes_ GUARDED_BY(mu_);  // journal lines not yet written
  bool writeSnapshot(const std::string &path, std::string *error) REQUIRES(fileMu_);
  Poll *find(int32_t listId, const ServiceAddress *reqSrc) REQUIRES(mu_);
  bool applyPoll(Poll p, std::string *what);
  bool applyCancel(char *request, std::string *what);
};

#endif
