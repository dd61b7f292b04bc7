#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "base/status.h"

namespace vorn_policy::monitor {

// Background thread that re-verifies monitored policies and repairs them.
// It shares the policy runtime mutex with the request dispatcher and holds it
// for each policy's monitor step only.
class MonitorScheduler {
 public:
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

 private:
  void Run();

  std::filesystem::path resources_dir_;
  std::filesystem::path db_path_;
  std::shared_ptr<std::mutex> policy_runtime_mutex_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  std::uint64_t wake_generation_ = 0;
  bool wake_pending_ = false;
  std::int64_t next_catalog_check_ = 0;
  std::int64_t default_interval_sec_ = 300;
  std::atomic<bool> running_{false};
  std::thread worker_;
};

}  // namespace vorn_policy::monitor
