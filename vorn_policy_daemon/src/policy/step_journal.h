#pragma once

// The commits of a walk over policy steps, and which of them must reach the
// disk. A request (or the monitor thread) that takes policy steps opens a
// journal on its store connection; everything written between two script
// runs then goes into one transaction, committed right before the next
// script starts, at the end of a turn that ran no script, and when the walk
// ends. No transaction is open while a script runs, so the monitor thread
// never waits for the request's lock.
//
// While the journal lives the connection defers its syncs, and the journal
// syncs only where durability matters:
// - right before a script that may change the host (apply, rollback,
//   monitor apply, and the same scripts when a parameter import replays
//   them): the record that makes a crash under that script undoable, and
//   everything before it (the backup it would restore), is on disk first;
// - when the walk ends, before its final answer: nothing an operator is told
//   in a final answer can be lost. The monitor thread answers nobody; its
//   walks sync only before a repair.
// In between, read-only steps (pre-check, backup, verify) and steps without
// a script (commit, monitor attach, most of close) commit without a sync. A
// crash of the daemon never takes such a commit back; a power loss can, so a
// client may have heard a progress record of such a step that the database
// no longer holds. Nothing on the host depends on it, and running the stage
// again repeats it.
//
// Progress records are held until what they report is committed, and are
// then sent in the order they were given.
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
  // Whether the walk ends in an answer to a client, which everything the
  // walk committed must reach the disk before.
  enum class End { kAnswer, kNoAnswer };

  // Defers the connection's syncs (unless they are deferred already) and
  // opens the first transaction. Neither ever fails a walk: without a
  // transaction every write commits by itself, and without deferred syncs
  // every commit is synced, which is slower, not less durable.
  explicit StepJournal(store::Store& store, End end = End::kAnswer);
  // Commits what is written, syncs it before an answer, and sends what is
  // held, dropping their errors: a walk that ends early keeps what it did,
  // as every step has always kept its writes. When the commit or the sync
  // fails, what is held is dropped unsent. A connection whose syncs this
  // journal deferred syncs every commit again.
  ~StepJournal();
  StepJournal(const StepJournal&) = delete;
  StepJournal& operator=(const StepJournal&) = delete;

  // The journal the calling thread has open on `store`, if any.
  static StepJournal* Active(const store::Store& store);

  // Holds a progress record (its sending) until the next commit.
  void Hold(std::function<base::Status()> send);

  // Right before a script starts: commits what was written, and syncs every
  // commit so far when the script may change the host. No transaction is
  // open afterwards, until AfterScript.
  base::Status BeforeScript(bool may_change_host);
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
  // At the end of the walk: commits, syncs before an answer, and sends
  // everything.
  base::Status Finish();

 private:
  base::Status Commit();
  base::Status SyncBeforeAnswer();
  void Open();

  store::Store& store_;
  StepJournal* previous_;
  store::Transaction open_;
  std::vector<std::function<base::Status()>> held_;
  bool script_in_turn_ = false;
  const End end_;
  // This journal deferred the connection's syncs, and makes it sync every
  // commit again at its end.
  bool deferred_syncs_ = false;
};

}  // namespace vorn_policy::policy
