#pragma once

// The monitor thread: it checks each monitored policy with its verify script
// when the policy falls due, and repairs one whose last check failed with its
// apply script, checked again as soon as the apply took. Due times are kept
// in memory on the monotonic clock, each policy at its own interval, so every
// monitored policy is due in the first pass of a daemon that starts. A pass
// that finds one due reads the resource tree afresh; the thread works on a
// store connection of its own. A failure goes to standard error and the pass
// goes on with the next policy.
//
// The thread shares the policy runtime mutex with the request thread and
// holds it for one policy at a time, never across a pass. Start and Stop
// belong to the thread that owns the scheduler; Wake and running() may be
// called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "resources/catalog.h"
#include "store/store.h"

namespace vorn_policy::monitor {

class MonitorScheduler {
 public:
  // Seconds on a monotonic clock: due times must not move when the wall
  // clock is stepped.
  using Clock = std::function<std::int64_t()>;
  // Receives each error report, "monitor scheduler error: ..." with its
  // final newline; the default writes it to standard error (through the
  // logging module, never into the log file).
  using ErrorSink = std::function<void(const std::string& text)>;

  static constexpr std::int64_t kMaxSleepSec = 30;
  static constexpr std::int64_t kDefaultIntervalSec = 300;

  MonitorScheduler(std::filesystem::path resources_dir, std::filesystem::path db_path,
                   std::shared_ptr<std::mutex> policy_runtime_mutex);
  ~MonitorScheduler();
  MonitorScheduler(const MonitorScheduler&) = delete;
  MonitorScheduler& operator=(const MonitorScheduler&) = delete;

  base::Status Start();
  void Stop();
  // Marks the scheduler for an early pass; never blocks on the runtime mutex.
  void Wake();
  bool running() const { return running_.load(); }

  // For tests and benchmarks; set before Start. The pass period caps every
  // sleep between passes in real time (30 s by default), so a test with an
  // injected clock can let passes follow each other quickly.
  void SetClockForTesting(Clock clock) { clock_ = std::move(clock); }
  void SetPassPeriodForTesting(std::chrono::milliseconds period) { pass_period_ = period; }
  void SetErrorSinkForTesting(ErrorSink sink) { error_sink_ = std::move(sink); }
  // Passes finished since construction.
  std::uint64_t completed_passes() const { return completed_passes_.load(); }
  bool stop_requested() const { return stop_requested_.load(); }

 private:
  void Run();
  // One pass; returns the seconds to sleep before the next.
  std::int64_t RunPass(store::Store& store, bool woken);
  void MonitorPass(store::Store& store, const resources::Catalog& catalog,
                   const std::vector<store::PolicyCurrentRow>& rows, std::int64_t now,
                   std::optional<std::int64_t>& earliest);
  // The catalog's record of a due policy, or why it cannot be monitored.
  static base::Result<const resources::Policy*> MonitorablePolicy(const resources::Catalog& catalog,
                                                                  const std::string& policy_id);
  static std::int64_t PolicyInterval(const resources::Policy& policy);
  // The monitor steps a policy's state calls for, under the runtime mutex.
  base::Status MonitorPolicy(store::Store& store, const resources::Policy& policy, const std::string& policy_id);
  // MONITOR_VERIFY_FAILED: apply, then verify at once when the apply took.
  base::Status RepairPolicy(store::Store& store, const store::PolicyCurrentRow& row,
                            const resources::Policy& policy);
  void SleepBetweenPasses(std::int64_t seconds, std::uint64_t generation);
  base::Result<store::Store> OpenStore() const;
  void PrintSchedulerError(const base::Status& error);
  std::int64_t Now() const;

  std::filesystem::path resources_dir_;
  std::filesystem::path db_path_;
  std::shared_ptr<std::mutex> policy_runtime_mutex_;
  std::thread worker_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> running_{false};

  std::mutex mu_;  // guards wake_generation_ and wake_pending_
  std::condition_variable cv_;
  std::uint64_t wake_generation_ = 0;
  bool wake_pending_ = false;

  // Touched by the worker only once it runs.
  std::unordered_map<std::string, std::int64_t> next_due_by_policy_;
  std::int64_t next_catalog_check_ = 0;
  std::int64_t interval_sec_ = kDefaultIntervalSec;

  Clock clock_;
  std::chrono::milliseconds pass_period_{std::chrono::seconds(kMaxSleepSec)};
  ErrorSink error_sink_;
  std::atomic<std::uint64_t> completed_passes_{0};
};

}  // namespace vorn_policy::monitor
