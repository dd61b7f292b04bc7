#pragma once

// What the socket benchmarks share: a scratch directory, a client connection,
// the whole daemon running in this process on temporary paths, and a
// reporter that keeps the figures for the ratios printed at the end.

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "service/daemon.h"

namespace vorn_policy::bench {

inline std::filesystem::path MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Writes a file of a generated tree, making its directories.
inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// "p000", "p001", ...: ids that sort in the order they were made.
inline std::string NumberedPolicyId(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "p%03d", i);
  return id;
}

inline base::UniqueFd Connect(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return base::UniqueFd();
  return fd;
}

// One request and every reply until end of stream; `last` receives the
// final packet when given. Returns the bytes read.
inline std::size_t Exchange(const std::string& path, std::string_view request, std::string* last = nullptr) {
  base::UniqueFd fd = Connect(path);
  if (!fd.valid() || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) std::abort();
  // One buffer for every call: large enough for the largest final, and not
  // paid for again on each round trip.
  static thread_local std::string buffer(8u * 1024u * 1024u, '\0');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) std::abort();
    if (n == 0) return total;
    total += static_cast<std::size_t>(n);
    if (last != nullptr) last->assign(buffer.data(), static_cast<std::size_t>(n));
  }
}

// CPU time the thread has used so far: the work a server does per request,
// free of the waits that load on the machine adds to round trips.
inline double ThreadCpuSeconds(std::thread& thread) {
  clockid_t clock;
  timespec used{};
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Keeps `thread` on processor `cpu`; false where the machine refuses.
inline bool PinThread(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

class Daemon {
 public:
  // An empty `resources_dir` gives <tmp>/resources, which does not exist.
  explicit Daemon(std::filesystem::path resources_dir = {}) : dir_(MakeTempDir()) {
    config_.socket_path = dir_ / "run/daemon.sock";
    config_.resources_dir = resources_dir.empty() ? dir_ / "resources" : std::move(resources_dir);
    config_.data_dir = dir_ / "db";
    config_.db_path = dir_ / "db/vorn_policy.db";
    // VORN_BENCH_RUNS_ROOT puts the runs root elsewhere, for example on a
    // tmpfs as /run is on most hosts, while the database stays on the disk
    // under test.
    const char* runs_root = std::getenv("VORN_BENCH_RUNS_ROOT");
    config_.script_runs_dir =
        runs_root != nullptr && *runs_root != '\0' ? std::filesystem::path(runs_root) : dir_ / "run/runs";
    config_.logging.file_path = dir_ / "log/daemon.log";
    config_.logging.stderr_enabled = false;
    std::promise<void> listening;
    auto ready = listening.get_future();
    ipc::ServerOptions options;
    options.on_listening = [&listening] { listening.set_value(); };
    options.stop_requested = &stop_;
    thread_ = std::thread([this, options] { service::RunDaemon(config_, options); });
    ready.wait();
  }
  ~Daemon() {
    stop_ = true;
    Connect(config_.socket_path.string());
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  std::string path() const { return config_.socket_path.string(); }
  const service::DaemonConfig& config() const { return config_; }
  // The serving thread's; the monitor thread runs apart.
  double CpuSeconds() { return ThreadCpuSeconds(thread_); }
  pthread_t serving_thread() { return thread_.native_handle(); }

 private:
  std::filesystem::path dir_;
  service::DaemonConfig config_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Keeps each run's counters by benchmark name (for example
// "BM_X/min_time:1.000/real_time") so that ratios can be printed last.
class CounterReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      for (const auto& [name, counter] : run.counters) counters[run.benchmark_name()][name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when the run or its counter is missing.
  double Get(const std::string& run, const std::string& counter) const {
    auto found = counters.find(run);
    if (found == counters.end()) return 0;
    auto value = found->second.find(counter);
    return value == found->second.end() ? 0 : value->second;
  }
  std::map<std::string, std::map<std::string, double>> counters;
};

}  // namespace vorn_policy::bench
