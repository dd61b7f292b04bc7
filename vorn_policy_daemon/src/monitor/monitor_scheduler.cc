#include "monitor/monitor_scheduler.h"

#include <chrono>

namespace vorn_policy::monitor {

MonitorScheduler::MonitorScheduler(std::filesystem::path resources_dir, std::filesystem::path db_path,
                                   std::shared_ptr<std::mutex> policy_runtime_mutex)
    : resources_dir_(std::move(resources_dir)),
      db_path_(std::move(db_path)),
      policy_runtime_mutex_(std::move(policy_runtime_mutex)) {}

MonitorScheduler::~MonitorScheduler() { Stop(); }

base::Status MonitorScheduler::Start() {
  if (running_.load()) {
    return base::MakeStatus("MONITOR_SCHEDULER_ALREADY_RUNNING", "monitor scheduler already running");
  }
  if (!policy_runtime_mutex_) return base::MakeStatus("INTERNAL_ERROR", "policy runtime mutex is null");
  // A thread left from a run that ended by itself must be joined first.
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_requested_ = false;
  }
  running_.store(true);
  worker_ = std::thread([this] { Run(); });
  return base::OkStatus();
}

void MonitorScheduler::Stop() {
  {
    // Under the mutex so that the worker cannot miss the request between
    // testing it and starting to wait.
    std::lock_guard<std::mutex> lock(mu_);
    stop_requested_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  running_.store(false);
}

void MonitorScheduler::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  ++wake_generation_;
  wake_pending_ = true;
  cv_.notify_all();
}

void MonitorScheduler::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_requested_) {
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stop_requested_ || wake_pending_; });
    wake_pending_ = false;
  }
}

}  // namespace vorn_policy::monitor
