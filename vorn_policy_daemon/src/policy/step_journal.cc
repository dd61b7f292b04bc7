#include "policy/step_journal.h"

#include <utility>

namespace vorn_policy::policy {

namespace {

thread_local StepJournal* g_active = nullptr;

}  // namespace

StepJournal::StepJournal(store::Store& store, End end) : store_(store), previous_(g_active), end_(end) {
  g_active = this;
  deferred_syncs_ = !store_.syncs_deferred() && store_.DeferSyncs().ok() && store_.syncs_deferred();
  Open();
}

StepJournal::~StepJournal() {
  // Records whose writes did not reach the store go with them: the client
  // must not hear of a step that the store does not hold. A walk that ends
  // early answers too, so what it did is made durable first.
  if (Commit().ok() && SyncBeforeAnswer().ok()) (void)SendHeld();
  // A commit that failed is taken back here, not after this body, so that
  // the connection can go back to syncing every commit.
  if (open_.active()) (void)open_.Rollback();
  if (deferred_syncs_) (void)store_.SyncEveryCommit();
  g_active = previous_;
}

StepJournal* StepJournal::Active(const store::Store& store) {
  for (StepJournal* journal = g_active; journal != nullptr; journal = journal->previous_) {
    if (&journal->store_ == &store) return journal;
  }
  return nullptr;
}

void StepJournal::Hold(std::function<base::Status()> send) { held_.push_back(std::move(send)); }

base::Status StepJournal::BeforeScript(bool may_change_host) {
  script_in_turn_ = true;
  VORN_RETURN_IF_ERROR(Commit());
  return may_change_host ? store_.SyncCommitted() : base::OkStatus();
}

void StepJournal::AfterScript() { Open(); }

base::Status StepJournal::EndTurn() {
  if (script_in_turn_) {
    script_in_turn_ = false;
    return base::OkStatus();
  }
  return Flush();
}

base::Status StepJournal::Flush() {
  base::Status committed = Commit();
  if (!committed.ok()) return committed;
  base::Status sent = SendHeld();
  Open();
  return sent;
}

base::Status StepJournal::Finish() {
  VORN_RETURN_IF_ERROR(Commit());
  VORN_RETURN_IF_ERROR(SyncBeforeAnswer());
  return SendHeld();
}

base::Status StepJournal::SyncBeforeAnswer() {
  return end_ == End::kAnswer ? store_.SyncCommitted() : base::OkStatus();
}

base::Status StepJournal::Commit() {
  if (!open_.active()) return base::OkStatus();
  return open_.Commit();
}

// The first refused record ends the sending, as a refused record has always
// ended a walk; the records after it are dropped.
base::Status StepJournal::SendHeld() {
  std::vector<std::function<base::Status()>> held = std::move(held_);
  held_.clear();
  for (const auto& send : held) {
    base::Status sent = send();
    if (!sent.ok()) return sent;
  }
  return base::OkStatus();
}

void StepJournal::Open() {
  if (open_.active()) return;
  base::Result<store::Transaction> begun = store_.BeginTransaction();
  if (begun.ok()) open_ = std::move(begun).value();
}

}  // namespace vorn_policy::policy
