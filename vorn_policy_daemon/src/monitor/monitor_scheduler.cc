/*
 * Runs the monitor worker thread. Start opens the store once so it can fail early, then launches
 * Run, which opens a connection of its own and repeats RunPass and SleepBetweenPasses until Stop
 * sets the stop flag. RunPass lists the monitored policies, returns early when nothing is due or
 * the catalog back-off is pending, rereads the resource catalog, and hands the rows to
 * MonitorPass. MonitorPass keeps each policy's next due time in next_due_by_policy_ and calls
 * MonitorPolicy, which holds the shared runtime mutex and picks verify or repair from the stored
 * state. Wake and Stop reach the sleeping worker only through mu_, cv_ and wake_generation_.
 */
#include "monitor/monitor_scheduler.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/clock.h"
#include "logging/logging.h"
#include "policy/monitor_actions.h"
#include "policy/step_journal.h"
#include "store/states.h"

namespace vorn_policy::monitor {

using store::PolicyState;

namespace {

constexpr std::string_view kSource = "monitor";

// Whole seconds on the steady clock, truncated: 2'900'000'000 ns gives 2.
std::int64_t SteadySeconds() { return base::SteadyNowNanos() / 1'000'000'000; }

}  // namespace

MonitorScheduler::MonitorScheduler(std::filesystem::path resources_dir, std::filesystem::path db_path,
                                   std::shared_ptr<std::mutex> policy_runtime_mutex)
    : resources_dir_(std::move(resources_dir)),
      db_path_(std::move(db_path)),
      policy_runtime_mutex_(std::move(policy_runtime_mutex)) {}

MonitorScheduler::~MonitorScheduler() { Stop(); }

base::Status MonitorScheduler::Start() {
  // Assigning a new thread to a joinable std::thread calls std::terminate, so a running scheduler
  // has to be refused before worker_ is touched.
  if (running_.load()) {
    return base::Status(codes::kMonitorSchedulerAlreadyRunning, "monitor scheduler already running");
  }
  if (!policy_runtime_mutex_) return base::Status(codes::kInternalError, "policy runtime mutex is null");
  // Refused at once rather than on the thread, where only the error line
  // would tell; this connection is closed again right away.
  VORN_RETURN_IF_ERROR(OpenStore());
  // A thread whose run ended by itself (its store failed) is still joinable.
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared so that a stopped scheduler can be started again; it is written under mu_ because
    // the worker's wait predicate reads it there.
    stop_requested_.store(false);
  }
  // Set before the thread exists so that running() is already true when Start returns ok; Run
  // clears it again if its own store fails to open.
  running_.store(true);
  try {
    worker_ = std::thread([this] { Run(); });
  } catch (const std::exception& e) {
    // std::thread's constructor throws when no thread can be created; the flag is rolled back so
    // that the scheduler reads as stopped.
    running_.store(false);
    return base::Status(codes::kInternalError, std::string("monitor scheduler thread: ") + e.what());
  }
  return base::OkStatus();
}

void MonitorScheduler::Stop() {
  {
    // Set and notified under the mutex: the worker tests the flag under the
    // same mutex before it waits, so the wake-up cannot fall in between.
    std::lock_guard<std::mutex> lock(mu_);
    stop_requested_.store(true);
    cv_.notify_all();
  }
  // The join waits for a script that is already running to end; the worker checks the flag between
  // policies and before each pass, so it never starts another.
  if (worker_.joinable()) worker_.join();
  running_.store(false);
}

void MonitorScheduler::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  // The generation is what ends a sleep. The worker takes a snapshot of it before each pass, so a
  // Wake that lands during a pass still cuts the following sleep short. wake_pending_ makes the
  // next pass ignore the catalog back-off.
  ++wake_generation_;
  wake_pending_ = true;
  cv_.notify_all();
}

// Uses the injected clock when one is set; if that clock throws, the exception leaves RunPass and
// Run reports it for the pass.
std::int64_t MonitorScheduler::Now() const { return clock_ ? clock_() : SteadySeconds(); }

void MonitorScheduler::PrintSchedulerError(const base::Status& error) {
  // The operator's tools read these lines on standard error in this form.
  std::string text = "monitor scheduler error: ";
  text.append(error.code());
  text.append(": ");
  text.append(error.message());
  text.push_back('\n');
  // The sink runs on the worker thread; an exception it throws leaves this call and is caught by
  // MonitorPass around a step, or otherwise by Run.
  if (error_sink_) {
    error_sink_(text);
  } else {
    logging::WriteStandardErrorLine(text);
  }
}

base::Result<store::Store> MonitorScheduler::OpenStore() const {
  // Store::Open and InitSchema may throw; the exception becomes kInternalError so that callers
  // only handle a Status.
  try {
    VORN_ASSIGN_OR_RETURN(store::Store store, store::Store::Open(db_path_.string()));
    VORN_RETURN_IF_ERROR(store.InitSchema());
    return store;
  } catch (const std::exception& e) {
    return base::Status(codes::kInternalError, e.what());
  }
}

void MonitorScheduler::Run() {
  // This connection belongs to the worker; the one Start opened was already dropped.
  base::Result<store::Store> store = OpenStore();
  if (!store.ok()) {
    PrintSchedulerError(store.status());
    running_.store(false);
    return;
  }
  // The thread answers nobody: its commits reach the disk only before a
  // repair starts (its steps sync there), or with the next sync of the log.
  (void)store->DeferSyncs();

  // Checked once per pass; a stop requested in the middle of a pass is also seen in MonitorPass's
  // policy loop.
  while (!stop_requested_.load()) {
    bool woken = false;
    std::uint64_t generation = 0;
    {
      // The snapshot is taken before the pass, so any Wake after this point moves the generation
      // past it and the following sleep returns at once.
      std::lock_guard<std::mutex> lock(mu_);
      woken = wake_pending_;
      wake_pending_ = false;
      generation = wake_generation_;
    }
    // If the pass throws, the thread waits the full 30 s (or the pass period, if that is shorter)
    // before it tries again.
    std::int64_t sleep_sec = kMaxSleepSec;
    try {
      sleep_sec = RunPass(*store, woken);
    } catch (const std::exception& e) {
      PrintSchedulerError(base::Status(codes::kInternalError, std::string("monitor pass failed: ") + e.what()));
    }
    // Counted even when the pass threw, so waiters on completed_passes() still see progress.
    completed_passes_.fetch_add(1);
    SleepBetweenPasses(sleep_sec, generation);
  }
}

void MonitorScheduler::SleepBetweenPasses(std::int64_t seconds, std::uint64_t generation) {
  // A requested sleep is clamped to 0..30 s and then capped by the pass period, so with a 2 ms
  // period a requested 30 s lasts 2 ms.
  seconds = std::clamp<std::int64_t>(seconds, 0, kMaxSleepSec);
  auto wait = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(seconds), pass_period_);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> lock(mu_);
  // Returns on Stop, on any Wake since the snapshot, or at the deadline; with a zero wait the
  // predicate is checked once and the call returns.
  cv_.wait_until(lock, deadline,
                 [&] { return stop_requested_.load() || wake_generation_ != generation; });
}

std::int64_t MonitorScheduler::RunPass(store::Store& store, bool woken) {
  // A failed listing is reported on every pass and retried after the longest sleep.
  base::Result<std::vector<store::PolicyCurrentRow>> listed = store.ListMonitoredPolicies();
  if (!listed.ok()) {
    PrintSchedulerError(listed.status());
    return kMaxSleepSec;
  }
  const std::vector<store::PolicyCurrentRow>& rows = *listed;
  const std::int64_t now = Now();
  // With no monitored policies, all schedule state is reset: policies listed later are due at once
  // and the retry interval starts again at 300 s.
  if (rows.empty()) {
    next_due_by_policy_.clear();
    next_catalog_check_ = 0;
    interval_sec_ = kDefaultIntervalSec;
    return kMaxSleepSec;
  }
  // This is the catalog back-off. After a failed load, a pass that was not woken only sleeps
  // toward the retry time: a next check at 1300 with now at 1000 gives min(300, 30) = 30 s.
  if (!woken && next_catalog_check_ > now) return std::min(next_catalog_check_ - now, kMaxSleepSec);

  std::optional<std::int64_t> earliest;
  auto note = [&](std::int64_t t) { earliest = earliest ? std::min(*earliest, t) : t; };
  bool any_due = false;
  // A policy never seen before has due 0 and is therefore due now. This loop only decides whether
  // any work exists and finds the earliest future due time.
  for (const store::PolicyCurrentRow& row : rows) {
    auto it = next_due_by_policy_.find(row.policy_id);
    std::int64_t due = it == next_due_by_policy_.end() ? 0 : it->second;
    if (due <= now) {
      any_due = true;
    } else {
      note(due);
    }
  }
  // With nothing due, every row was noted, so earliest holds a value here.
  if (!any_due) return std::min(*earliest - now, kMaxSleepSec);

  // The tree is reread on every pass that has work, so resource edits take effect without a
  // restart.
  resources::LoadResourcesResult loaded = resources::LoadResources(resources_dir_);
  if (!loaded.catalog) {
    PrintSchedulerError(base::Status(codes::kResourceCheckFailed, resources::FormatIssues(loaded)));
    // The retry waits interval_sec_ (300 s until some pass steps a policy); noting it makes the
    // sleep end by then.
    next_catalog_check_ = now + interval_sec_;
    note(next_catalog_check_);
  } else {
    next_catalog_check_ = 0;
    MonitorPass(store, *loaded.catalog, rows, now, earliest);
  }
  if (!earliest) return kMaxSleepSec;
  // Every noted time lies at least 1 s ahead, because all intervals are at least 1. The sleep is
  // therefore between 1 and 30 s: now+300 gives 30 and now+1 gives 1.
  return std::max<std::int64_t>(std::min(*earliest - now, kMaxSleepSec), 1);
}

void MonitorScheduler::MonitorPass(store::Store& store, const resources::Catalog& catalog,
                                   const std::vector<store::PolicyCurrentRow>& rows, std::int64_t now,
                                   std::optional<std::int64_t>& earliest) {
  auto note = [&](std::int64_t t) { earliest = earliest ? std::min(*earliest, t) : t; };
  std::optional<std::int64_t> pass_min;
  for (const store::PolicyCurrentRow& row : rows) {
    if (stop_requested_.load()) break;
    // A reference into the map, so writing due updates the stored schedule; new ids start at 0,
    // which means due now.
    std::int64_t& due = next_due_by_policy_.try_emplace(row.policy_id, 0).first->second;
    if (due > now) {
      note(due);
      continue;
    }
    base::Result<const resources::Policy*> policy = MonitorablePolicy(catalog, row.policy_id);
    if (!policy.ok()) {
      // Put off for the retry interval, not for the policy's own.
      PrintSchedulerError(policy.status());
      // interval_sec_ is the shortest interval from the last pass that stepped a policy. A missing
      // or unmonitorable resource is therefore reported again after that long, and after 300 s
      // when no policy has run yet.
      due = now + interval_sec_;
      note(due);
      continue;
    }
    // The due time is set before the step runs, so a step that fails or throws still waits its
    // full interval instead of retrying on every pass.
    const std::int64_t interval = PolicyInterval(**policy);
    pass_min = pass_min ? std::min(*pass_min, interval) : interval;
    due = now + interval;
    note(due);

    try {
      base::Status stepped = MonitorPolicy(store, **policy, row.policy_id);
      if (!stepped.ok()) PrintSchedulerError(stepped);
    } catch (const std::exception& e) {
      // The runtime mutex was released by unwinding; the next policy goes on.
      PrintSchedulerError(
          base::Status(codes::kInternalError, "monitor step of " + row.policy_id + " failed: " + e.what()));
    }
  }
  // The shortest interval of this pass becomes the retry delay for catalog and lookup failures; a
  // pass that stepped no policy leaves the delay unchanged.
  if (pass_min) interval_sec_ = *pass_min;
}

base::Result<const resources::Policy*> MonitorScheduler::MonitorablePolicy(const resources::Catalog& catalog,
                                                                         const std::string& policy_id) {
  auto found = catalog.policies.find(policy_id);
  if (found == catalog.policies.end()) {
    return base::Status(codes::kMissingReference, "policy resource not found: " + policy_id);
  }
  // A policy without the monitor capability is refused even when its stored state is a monitor
  // state.
  if (!found->second.capability_monitor) {
    return base::Status(codes::kPolicyMonitorUnsupported, "policy does not support monitor: " + policy_id);
  }
  return &found->second;
}

std::int64_t MonitorScheduler::PolicyInterval(const resources::Policy& policy) {
  // An unset interval means 300 s; zero or negative values become 1 s, so -5 gives 1.
  if (!policy.monitor_default_interval_sec) return kDefaultIntervalSec;
  return std::max<std::int64_t>(*policy.monitor_default_interval_sec, 1);
}

base::Status MonitorScheduler::MonitorPolicy(store::Store& store, const resources::Policy& policy,
                                             const std::string& policy_id) {
  // Held for the whole step, scripts included, so policy work on the request thread never overlaps
  // this step; the mutex is released on return or during unwinding.
  std::lock_guard<std::mutex> runtime_lock(*policy_runtime_mutex_);
  // One commit per step, none open while a script runs; synced before a
  // repair (monitor apply) starts.
  policy::StepJournal journal(store, policy::StepJournal::End::kNoAnswer);
  // The record is reread under the lock because the listed row may be stale by now.
  VORN_ASSIGN_OR_RETURN(const std::optional<store::PolicyCurrentRow> row, store.GetPolicyCurrent(policy_id));
  // A record deleted since the listing is skipped without an error.
  if (!row.has_value()) return base::OkStatus();
  // Only the three states below cause any work. Any other state, a failed apply among them, just
  // finishes the journal, so a failed repair is not retried on later passes.
  switch (row->state) {
    case PolicyState::kMonitoredCommitted:
    case PolicyState::kMonitoredApplied:
      VORN_RETURN_IF_ERROR(policy::RunMonitorVerify(store, *row, policy, kSource, kSource));
      break;
    case PolicyState::kMonitorVerifyFailed:
      VORN_RETURN_IF_ERROR(RepairPolicy(store, *row, policy));
      break;
    default:
      break;  // the record left the monitor states since the list was read
  }
  // Reached only when every step above returned ok; its status becomes the result of the step.
  return journal.Finish();
}

base::Status MonitorScheduler::RepairPolicy(store::Store& store, const store::PolicyCurrentRow& row,
                                            const resources::Policy& policy) {
  VORN_RETURN_IF_ERROR(policy::RunMonitorApply(store, row, policy, kSource, kSource));
  // Whether the apply succeeded shows in the state it stored.
  VORN_ASSIGN_OR_RETURN(const std::optional<store::PolicyCurrentRow> again, store.GetPolicyCurrent(row.policy_id));
  // A vanished record or any state other than MONITORED_APPLIED, such as a failed apply, ends the
  // repair with ok; otherwise the same step verifies at once.
  if (!again.has_value() || again->state != PolicyState::kMonitoredApplied) return base::OkStatus();
  // Only the status of the verify is kept; its value is dropped.
  return policy::RunMonitorVerify(store, *again, policy, kSource, kSource).status();
}

}  // namespace vorn_policy::monitor
