// Request round trip (connect, send a small request, read the final until
// the daemon closes) against the in-process daemon with logging on, compared
// with a bare seqpacket echo server measured in the same run. The figure of
// interest is `ratio`, the daemon's requests per second over the echo
// server's (target >= 0.6), with the client and both servers placed alike:
// `/apart:0` keeps all three on one processor, `/apart:1` the client on one
// and both servers on another. Left to the scheduler, the echo server tends
// to share the client's processor and the daemon not, and a wake across
// processors of a virtual machine costs tens of microseconds each way, so
// the ratio would measure placement, not the daemon.

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "bench_support.h"

namespace {

using vorn_policy::base::UniqueFd;

// sessions.list on an empty database: the whole request path, store included.
constexpr char kRequest[] = R"({"id":"bench-1","module":"sessions","action":"list","data":{}})";

using vorn_policy::bench::Connect;
using vorn_policy::bench::MakeTempDir;

// One request and every reply until end of stream; returns the bytes read.
std::size_t RoundTrip(const std::string& path) { return vorn_policy::bench::Exchange(path, kRequest); }

using vorn_policy::bench::ThreadCpuSeconds;

// The cheapest possible server of the same shape: accept, one read, one
// reply of the daemon's size, close.
class EchoServer {
 public:
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 128) != 0) {
      std::abort();
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    Connect(path_);
    thread_.join();
  }
  const std::string& path() const { return path_; }
  double CpuSeconds() { return ThreadCpuSeconds(thread_); }
  pthread_t serving_thread() { return thread_.native_handle(); }

 private:
  void Serve() {
    std::string reply(111, 'r');  // about the size of the daemon's final
    std::string buffer(262144, '\0');
    for (;;) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (stop_) return;
      if (!connection.valid()) continue;
      if (::recv(connection.get(), buffer.data(), buffer.size(), 0) > 0) {
        ::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  }

  std::string path_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Mean microseconds of `count` round trips in a row.
double MeanMicrosecondsOf(const std::string& path, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(RoundTrip(path));
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
}

// Round trips go in blocks: one block to each server per iteration, back to
// back and in alternating order, so load on the machine affects both alike.
// Within a block each server keeps serving, as under a steady stream of
// requests; single round trips in turn would time mostly how long an idle
// thread (and, on a virtual machine, an idle processor) takes to wake, which
// is the same for any server that takes longer than the echo's few
// microseconds. `ratio` is the daemon's requests per second over the echo
// server's, from the median block means.
constexpr int kBlock = 50;

// The processors this process may run on, in order.
std::vector<int> AllowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Puts the calling thread back on the processors it had.
class AffinityRestorer {
 public:
  AffinityRestorer() { ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0; }
  ~AffinityRestorer() {
    if (ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  cpu_set_t saved_{};
  bool ok_ = false;
};

void BM_DaemonVersusEcho(benchmark::State& state) {
  const bool apart = state.range(0) != 0;
  const std::vector<int> cpus = AllowedProcessors();
  if (cpus.empty() || (apart && cpus.size() < 2)) {
    state.SkipWithError("needs two processors to place the servers apart from the client");
    return;
  }
  const int client_cpu = cpus[0];
  const int server_cpu = apart ? cpus[1] : cpus[0];
  AffinityRestorer restore;
  const std::filesystem::path dir = MakeTempDir();
  std::vector<double> echo_us;
  std::vector<double> daemon_us;
  {
    EchoServer echo((dir / "echo.sock").string());
    vorn_policy::bench::Daemon daemon;
    if (!vorn_policy::bench::PinThread(::pthread_self(), client_cpu) ||
        !vorn_policy::bench::PinThread(echo.serving_thread(), server_cpu) ||
        !vorn_policy::bench::PinThread(daemon.serving_thread(), server_cpu)) {
      state.SkipWithError("cannot place the threads");
      return;
    }
    const double echo_cpu_start = echo.CpuSeconds();
    const double daemon_cpu_start = daemon.CpuSeconds();
    bool daemon_first = false;
    for (auto _ : state) {
      daemon_first = !daemon_first;
      const double first = MeanMicrosecondsOf(daemon_first ? daemon.path() : echo.path(), kBlock);
      const double second = MeanMicrosecondsOf(daemon_first ? echo.path() : daemon.path(), kBlock);
      daemon_us.push_back(daemon_first ? first : second);
      echo_us.push_back(daemon_first ? second : first);
      state.SetIterationTime(daemon_us.back() / 1e6);
    }
    const double requests = static_cast<double>(daemon_us.size()) * kBlock;
    state.counters["echo_cpu_us"] = (echo.CpuSeconds() - echo_cpu_start) * 1e6 / requests;
    state.counters["daemon_cpu_us"] = (daemon.CpuSeconds() - daemon_cpu_start) * 1e6 / requests;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const double echo = Median(echo_us);
  const double daemon = Median(daemon_us);
  state.counters["echo_median_us"] = echo;
  state.counters["daemon_median_us"] = daemon;
  state.counters["ratio"] = daemon > 0 ? echo / daemon : 0;
}
BENCHMARK(BM_DaemonVersusEcho)
    ->ArgName("apart")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
