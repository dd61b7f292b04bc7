/*
 * Exercises the monitor scheduler through the MonitorFixture helpers. Each test sets up policy
 * resources, scripts and stored records, starts a scheduler, and waits on its completed pass count
 * or on a policy's script log lines rather than on time. It then checks the log lines, stored
 * states, events and the error reports captured by the error sink. Most tests drive a fake clock
 * in now_ together with a 2 ms pass period, so one Advance call moves due times by any amount
 * without real waiting.
 */
#include "monitor/monitor_scheduler.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "monitor_fixture.h"
#include "policy/script_run_root.h"

namespace vorn_policy::monitor {
namespace {

using store::PolicyState;
using testing::MonitorFixture;
using testing::PolicySpec;
namespace fs = std::filesystem;

// Liveness bound for waiting on the worker: far above any real pass, so it
// only ends a test that would otherwise hang.
constexpr auto kLiveness = std::chrono::seconds(20);

class MonitorSchedulerTest : public MonitorFixture {
 protected:
  // Every scheduler a test builds shares this one runtime mutex, so a test can check whether the
  // worker holds it.
  MonitorSchedulerTest() : mutex_(std::make_shared<std::mutex>()) {}

  // A scheduler on the fake clock whose passes follow each other quickly.
  std::unique_ptr<MonitorScheduler> MakeScheduler(bool fake_clock = true) {
    auto s = std::make_unique<MonitorScheduler>(root(), db_path(), mutex_);
    if (fake_clock) {
      // Now() reads now_ on each call, so Advance moves due times at once, and the 2 ms period
      // cuts each sleep short so that passes keep coming.
      s->SetClockForTesting([this] { return now_.load(); });
      s->SetPassPeriodForTesting(std::chrono::milliseconds(2));
    }
    // The sink runs on the worker thread while the test reads errors_, hence the lock.
    s->SetErrorSinkForTesting([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(errors_mu_);
      errors_.push_back(text);
    });
    return s;
  }

  // Returns once `n` more passes have finished; waiting for two guarantees
  // that one whole pass started after the caller's last change.
  void AwaitPasses(const MonitorScheduler& s, std::uint64_t n = 2) { AwaitPassCount(s, s.completed_passes() + n); }

  // Counted from the start: a pass that may already have ended by the time
  // the caller looks is waited for by its number, not as "one more".
  void AwaitPassCount(const MonitorScheduler& s, std::uint64_t target) {
    // A stalled worker fails the wait after 20 s instead of hanging the test.
    const auto limit = std::chrono::steady_clock::now() + kLiveness;
    while (s.completed_passes() < target) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "scheduler made no progress";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void AwaitLogLines(const std::string& id, std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + kLiveness;
    // Polls the policy's script log every 2 ms until it has n lines.
    while (LogLines(id).size() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no monitor step for " << id;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(errors_mu_);
    return errors_;
  }

  void Advance(std::int64_t seconds) { now_.fetch_add(seconds); }

  std::shared_ptr<std::mutex> mutex_;
  // The clock starts at 1000, so the 0 that marks an unscheduled policy is always in the past.
  std::atomic<std::int64_t> now_{1000};
  std::mutex errors_mu_;
  std::vector<std::string> errors_;
};

TEST_F(MonitorSchedulerTest, StartRefusesASecondStartAMissingMutexAndABadDatabase) {
  auto s = MakeScheduler();
  ASSERT_TRUE(s->Start().ok());
  EXPECT_TRUE(s->running());
  base::Status again = s->Start();
  EXPECT_EQ(again.code(), "MONITOR_SCHEDULER_ALREADY_RUNNING");
  EXPECT_EQ(again.message(), "monitor scheduler already running");
  s->Stop();
  EXPECT_FALSE(s->running());

  // The null-mutex check comes before OpenStore, so the failure is INTERNAL_ERROR and not a store
  // error.
  MonitorScheduler no_mutex(root(), db_path(), nullptr);
  base::Status null = no_mutex.Start();
  EXPECT_EQ(null.code(), "INTERNAL_ERROR");
  EXPECT_EQ(null.message(), "policy runtime mutex is null");
  EXPECT_FALSE(no_mutex.running());

  // The parent directories do not exist, so the open fails inside Start itself and no thread is
  // created.
  MonitorScheduler bad_db(root(), dir_.path() / "missing" / "dir" / "x.db", mutex_);
  base::Status db = bad_db.Start();
  EXPECT_FALSE(db.ok());
  EXPECT_EQ(db.code(), "SQLITE_OPEN_FAILED");
  EXPECT_FALSE(bad_db.running());
}

TEST_F(MonitorSchedulerTest, PoliciesAreReverifiedOnTheirOwnInterval) {
  // Intervals: unset (300), 0 and -5 (raised to 1), 3600.
  WritePolicy({"p-default", true, std::nullopt});
  WritePolicy({"p-zero", true, 0});
  WritePolicy({"p-negative", true, -5});
  WritePolicy({"p-hourly", true, 3600});
  for (const char* id : {"p-default", "p-zero", "p-negative", "p-hourly"}) {
    InsertPolicy(id, PolicyState::kMonitoredCommitted);
  }
  auto s = MakeScheduler();
  ASSERT_TRUE(s->Start().ok());
  // None of the four were ever scheduled, so at 1000 each verifies once; waiting two passes
  // ensures that one whole pass has run.
  AwaitPasses(*s);
  auto counts = [&] {
    return std::vector<std::size_t>{LogLines("p-default").size(), LogLines("p-zero").size(),
                                    LogLines("p-negative").size(), LogLines("p-hourly").size()};
  };
  EXPECT_EQ(counts(), (std::vector<std::size_t>{1, 1, 1, 1}));
  EXPECT_EQ(LogLines("p-default")[0], "verify monitor_verify {\"k\":\"p-default\"}");

  // At 1001 only the two policies whose interval became 1 s are due again.
  Advance(1);
  AwaitPasses(*s);
  EXPECT_EQ(counts(), (std::vector<std::size_t>{1, 2, 2, 1}));

  // At 1300 p-default's due time is reached; the 1 s policies run once, not once for each second
  // they missed.
  Advance(299);  // 300 after the start
  AwaitPasses(*s);
  EXPECT_EQ(counts(), (std::vector<std::size_t>{2, 3, 3, 1}));

  // At 4600 p-default's due time of 1600 is long past and it runs once more, while p-hourly's due
  // time of 4600 is reached.
  Advance(3300);  // 3600 after the start
  AwaitPasses(*s);
  EXPECT_EQ(counts(), (std::vector<std::size_t>{3, 4, 4, 2}));
  s->Stop();
  EXPECT_TRUE(Errors().empty());
  for (const char* id : {"p-default", "p-zero", "p-negative", "p-hourly"}) {
    EXPECT_EQ(Current(id).state, PolicyState::kMonitoredCommitted);
    for (const store::EventRow& e : Events(id)) {
      EXPECT_EQ(e.kind, "monitor.verify");
      EXPECT_EQ(e.source_type, "monitor");
      EXPECT_EQ(e.source_id, "monitor");
    }
  }
}

TEST_F(MonitorSchedulerTest, FailedVerifyIsRepairedByApplyThenVerifiedAgainInOnePass) {
  WritePolicy({"p1", true, 60});
  InsertPolicy("p1", PolicyState::kMonitoredCommitted);
  SetExitCode("p1", "verify", 1);
  auto s = MakeScheduler();
  ASSERT_TRUE(s->Start().ok());
  // Verify exits 1, so the first step stores MONITOR_VERIFY_FAILED and sets the next due time to
  // 1060.
  AwaitLogLines("p1", 1);
  AwaitPasses(*s);
  EXPECT_EQ(Current("p1").state, PolicyState::kMonitorVerifyFailed);

  SetExitCode("p1", "verify", 0);
  // At 1060 the step finds the failed state, so RepairPolicy runs apply and then, since the apply
  // stored MONITORED_APPLIED, verify in the same step: three log lines.
  Advance(60);
  AwaitLogLines("p1", 3);
  AwaitPasses(*s);
  s->Stop();
  EXPECT_EQ(LogLines("p1"), (std::vector<std::string>{"verify monitor_verify {\"k\":\"p1\"}",
                                                      "apply monitor_apply {\"k\":\"p1\"}",
                                                      "verify monitor_verify {\"k\":\"p1\"}"}));
  EXPECT_EQ(Current("p1").state, PolicyState::kMonitoredCommitted);
  std::vector<std::string> kinds;
  for (const store::EventRow& e : Events("p1")) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"monitor.verify", "monitor.apply", "monitor.verify"}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(MonitorSchedulerTest, FailedRepairIsNotRetried) {
  WritePolicy({"p1", true, 1});
  InsertPolicy("p1", PolicyState::kMonitorVerifyFailed);
  SetExitCode("p1", "apply", 3);
  auto s = MakeScheduler();
  ASSERT_TRUE(s->Start().ok());
  AwaitLogLines("p1", 1);
  AwaitPasses(*s);
  EXPECT_EQ(Current("p1").state, PolicyState::kMonitorApplyFailed);
  // Apply exits 3 and leaves MONITOR_APPLY_FAILED, which the step's state switch ignores, so 30
  // fake seconds at a 1 s interval add no script runs.
  for (int i = 0; i < 3; ++i) {
    Advance(10);
    AwaitPasses(*s);
  }
  s->Stop();
  EXPECT_EQ(LogLines("p1"), std::vector<std::string>{"apply monitor_apply {\"k\":\"p1\"}"});
  EXPECT_EQ(Current("p1").state, PolicyState::kMonitorApplyFailed);
}

TEST_F(MonitorSchedulerTest, BrokenResourceTreeIsReportedOncePerBackOff) {
  WritePolicy({"p1", true, std::nullopt});
  InsertPolicy("p1", PolicyState::kMonitoredCommitted);
  testing::WriteFile(policy_dir("p1") / "policy.toml", "this is = = not toml\n");
  auto s = MakeScheduler();
  ASSERT_TRUE(s->Start().ok());
  // The load fails at 1000 and the next check is set to 1300; later passes return early from the
  // back-off test without loading or reporting.
  AwaitPasses(*s, 3);
  std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  const std::string prefix = "monitor scheduler error: RESOURCE_CHECK_FAILED: " + (policy_dir("p1") / "policy.toml").string() + ": ";
  EXPECT_EQ(errors[0].rfind(prefix, 0), 0u) << errors[0];
  // FormatIssues ends every issue with a newline; the report adds one more.
  EXPECT_EQ(errors[0].substr(errors[0].size() - 2), "\n\n");

  Advance(299);  // still inside the 300 s back-off
  AwaitPasses(*s, 3);
  EXPECT_EQ(Errors().size(), 1u);

  // At 1300 the back-off ends, the load fails again and is reported a second time.
  Advance(1);
  AwaitPasses(*s, 3);
  EXPECT_EQ(Errors().size(), 2u);

  s->Wake();  // a wake retries the load at once
  AwaitPasses(*s, 3);
  // The woken pass skips the back-off test, fails the load once and sets a new back-off, so
  // exactly one more report appears.
  EXPECT_EQ(Errors().size(), 3u);
  s->Stop();
  // No verify ever ran, because the catalog never loaded.
  EXPECT_TRUE(LogLines("p1").empty());
}

TEST_F(MonitorSchedulerTest, MissingOrUnmonitorablePolicyIsReportedOncePerInterval) {
  WritePolicy({"p-plain", false, std::nullopt});
  InsertPolicy("p-plain", PolicyState::kMonitoredCommitted);
  InsertPolicy("p-gone", PolicyState::kMonitoredCommitted);
  auto s = MakeScheduler();
  ASSERT_TRUE(s->Start().ok());
  AwaitPasses(*s, 3);
  // No policy ran, so interval_sec_ stays at 300 and both ids are put off until 1300, giving one
  // report each over these passes.
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "monitor scheduler error: MISSING_REFERENCE: policy resource not found: p-gone\n",
                          "monitor scheduler error: POLICY_MONITOR_UNSUPPORTED: policy does not support monitor: "
                          "p-plain\n"}));
  // At 1300 both ids are due again and each is reported once more, four reports in all.
  Advance(300);
  AwaitPasses(*s, 3);
  s->Stop();
  EXPECT_EQ(Errors().size(), 4u);
  EXPECT_TRUE(LogLines("p-plain").empty());
}

TEST_F(MonitorSchedulerTest, WakeStartsAnEarlyPassAndStopReturnsFromALongSleep) {
  WritePolicy({"p1", true, std::nullopt});
  // Real clock and the real 30 s pass period: only a wake can start the
  // next pass within the liveness bound.
  auto s = MakeScheduler(/*fake_clock=*/false);
  ASSERT_TRUE(s->Start().ok());
  AwaitPassCount(*s, 1);  // nothing monitored yet: the worker now sleeps 30 s
  InsertPolicy("p1", PolicyState::kMonitoredCommitted);
  // Wake moves the generation past the worker's snapshot, which ends its 30 s wait on the
  // condition variable.
  s->Wake();
  AwaitLogLines("p1", 1);
  AwaitPassCount(*s, 2);  // the woken pass, which may end before we look
  s->Stop();  // returns without waiting out the sleep
  EXPECT_FALSE(s->running());
  // On the real clock p1's next due time is 300 s away, so it ran exactly once.
  EXPECT_EQ(LogLines("p1").size(), 1u);
  EXPECT_EQ(Current("p1").state, PolicyState::kMonitoredCommitted);
}

TEST_F(MonitorSchedulerTest, StopDuringAPassFinishesTheScriptAndSkipsTheRest) {
  WritePolicy({"p1", true, std::nullopt});
  WritePolicy({"p2", true, std::nullopt});
  const fs::path started = dir_.path() / "started";
  const fs::path release = dir_.path() / "release";
  // p1's verify script creates the started file, then blocks until the release file appears.
  testing::WriteScript(policy_dir("p1") / "verify.sh", "touch " + started.string() + "\nwhile [ ! -e " +
                                                           release.string() + " ]; do sleep 0.01; done\necho v >> " +
                                                           log_path("p1").string() + "\nexit 0\n");
  InsertPolicy("p1", PolicyState::kMonitoredCommitted);
  InsertPolicy("p2", PolicyState::kMonitoredCommitted);
  auto s = MakeScheduler();
  ASSERT_TRUE(s->Start().ok());
  const auto limit = std::chrono::steady_clock::now() + kLiveness;
  while (!fs::exists(started)) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop joins the worker, which is blocked in p1's script, so it is called from a thread of its
  // own.
  std::thread stopper([&] { s->Stop(); });
  while (!s->stop_requested()) std::this_thread::yield();
  // The worker is still inside p1's script, holding the runtime mutex.
  const bool free = mutex_->try_lock();
  if (free) mutex_->unlock();
  EXPECT_FALSE(free);
  // Releasing the script lets p1's step finish; MonitorPass then sees the stop flag before p2, so
  // p2 never runs.
  testing::WriteFile(release, "");
  stopper.join();
  EXPECT_FALSE(s->running());
  EXPECT_EQ(LogLines("p1").size(), 1u);
  EXPECT_TRUE(LogLines("p2").empty());
  EXPECT_EQ(Current("p1").state, PolicyState::kMonitoredCommitted);
}

TEST_F(MonitorSchedulerTest, ExceptionsInAPassOrAPolicyStepAreReportedAndTheThreadGoesOn) {
  WritePolicy({"p1", true, 1});
  WritePolicy({"p2", true, 1});
  InsertPolicy("p1", PolicyState::kMonitoredCommitted);
  InsertPolicy("p2", PolicyState::kMonitoredCommitted);
  // Scripts cannot run, their runs directory being gone: each policy step
  // reports the runner's error.
  base::Result<policy::ScriptRunRoot> runs = policy::ScriptRunRoot::Open(dir_.path() / "runs");
  ASSERT_TRUE(runs.ok()) << runs.status().message();
  fs::remove_all(runs->dir());
  std::atomic<int> clock_calls{0};
  auto s = std::make_unique<MonitorScheduler>(root(), db_path(), mutex_);
  s->SetClockForTesting([&]() -> std::int64_t {
    // The first Now() call throws inside RunPass, so Run reports the first pass and the next pass
    // starts normally.
    if (clock_calls.fetch_add(1) == 0) throw std::runtime_error("clock broke");
    return now_.load();
  });
  s->SetPassPeriodForTesting(std::chrono::milliseconds(2));
  std::atomic<int> sink_calls{0};
  s->SetErrorSinkForTesting([&](const std::string& text) {
    // The report of p1's runner failure throws inside p1's step.
    if (text.find("IO_ERROR") != std::string::npos && sink_calls.fetch_add(1) == 0) {
      throw std::runtime_error("sink broke");
    }
    std::lock_guard<std::mutex> lock(errors_mu_);
    errors_.push_back(text);
  });
  ASSERT_TRUE(s->Start().ok());
  AwaitPasses(*s, 3);
  s->Stop();
  std::vector<std::string> errors = Errors();
  ASSERT_GE(errors.size(), 3u);
  // The expected order: the throwing clock ends pass one; in pass two the report of p1's IO_ERROR
  // throws and is replaced by the step failure; p2's IO_ERROR is then stored normally.
  EXPECT_EQ(errors[0], "monitor scheduler error: INTERNAL_ERROR: monitor pass failed: clock broke\n");
  EXPECT_EQ(errors[1], "monitor scheduler error: INTERNAL_ERROR: monitor step of p1 failed: sink broke\n");
  EXPECT_EQ(errors[2].rfind("monitor scheduler error: IO_ERROR: create run dir: ", 0), 0u) << errors[2];
  // The runtime mutex was released when the step unwound.
  EXPECT_TRUE(mutex_->try_lock());
  mutex_->unlock();
}

}  // namespace
}  // namespace vorn_policy::monitor
