#pragma once

// One durable commit per policy step. A request that walks policies opens a
// journal on its store connection; everything written between two script
// runs then goes into one transaction, committed (and synced) right before
// the next script starts, at the end of a step that ran no script, and when
// the walk ends. No transaction is open while a script runs, so the monitor
// thread never waits for the request's lock, and the record that a script
// may have started is on disk before it starts.
//
// Progress records are held until what they report is committed, and are
// then sent in the order they were given: the client never hears of a step
// that a crash could take back.
//
// Used by one thread, with the store connection it was opened on. While it
// lives it is that thread's journal for that connection: every policy step
// taken there commits through it before its script starts.

#include <functional>
#include <vector>

#include "base/status.h"
#include "store/store.h"

namespace vorn_policy::policy {

class StepJournal {
 public:
  // Opens the first transaction. Opening never fails a walk: without a
  // transaction every write commits by itself, which is slower, not less
  // durable.
  explicit StepJournal(store::Store& store);
  // Commits what is written and sends what is held, dropping their errors:
  // a walk that ends early keeps what it did, as every step has always kept
  // its writes. When the commit fails, what is held is dropped unsent.
  ~StepJournal();
  StepJournal(const StepJournal&) = delete;
  StepJournal& operator=(const StepJournal&) = delete;

  // The journal the calling thread has open on `store`, if any.
  static StepJournal* Active(const store::Store& store);

  // Holds a progress record (its sending) until the next commit.
  void Hold(std::function<base::Status()> send);

  // Right before a script starts: commits (synced) what was written. No
  // transaction is open afterwards, until AfterScript.
  base::Status BeforeScript();
  // Sends what is held, in order; the first refused record ends the sending
  // and is returned. Called once what they report is committed.
  base::Status SendHeld();
  // Right after the script has ended: opens the transaction its results go
  // into.
  void AfterScript();

  // At the end of a policy's turn: commits and sends unless a script ran in
  // the turn; its results then go with the next commit, which comes before
  // anything else is started or reported.
  base::Status EndTurn();
  // Commits and sends now. For a walk about to run steps of their own inside
  // its turn (a reconcile): their first script would otherwise send the
  // walk's held records, and a record the client refused would fail that
  // inner step instead of stopping the walk.
  base::Status Flush();
  // At the end of the walk: commits and sends everything.
  base::Status Finish();

 private:
  base::Status Commit();
  void Open();

  store::Store& store_;
  StepJournal* previous_;
  store::Transaction open_;
  std::vector<std::function<base::Status()>> held_;
  bool script_in_turn_ = false;
};

}  // namespace vorn_policy::policy
