// Request round trip (connect, send a small request, read the final until
// the daemon closes) against the in-process daemon with logging on, compared
// with a bare seqpacket echo server measured in the same run.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "service/daemon.h"

namespace {

using vorn_policy::base::UniqueFd;

// sessions.list on an empty database: the whole request path, store included.
constexpr char kRequest[] = R"({"id":"bench-1","module":"sessions","action":"list","data":{}})";

std::filesystem::path MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

UniqueFd Connect(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

// One request and every reply until end of stream; returns the bytes read.
std::size_t RoundTrip(const std::string& path) {
  UniqueFd fd = Connect(path);
  if (!fd.valid() || ::send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) std::abort();
  char buffer[4096];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) std::abort();
    if (n == 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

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

class Daemon {
 public:
  Daemon() : dir_(MakeTempDir()) {
    config_.socket_path = dir_ / "run/daemon.sock";
    config_.resources_dir = dir_ / "resources";
    config_.data_dir = dir_ / "db";
    config_.db_path = dir_ / "db/vorn_policy.db";
    config_.script_runs_dir = dir_ / "run/runs";
    config_.logging.file_path = dir_ / "log/daemon.log";
    config_.logging.stderr_enabled = false;
    std::promise<void> listening;
    auto ready = listening.get_future();
    vorn_policy::ipc::ServerOptions options;
    options.on_listening = [&listening] { listening.set_value(); };
    options.stop_requested = &stop_;
    thread_ = std::thread([this, options] { vorn_policy::service::RunDaemon(config_, options); });
    ready.wait();
  }
  ~Daemon() {
    stop_ = true;
    Connect(config_.socket_path.string());
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return config_.socket_path.string(); }

 private:
  std::filesystem::path dir_;
  vorn_policy::service::DaemonConfig config_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_EchoRoundTrip(benchmark::State& state) {
  std::filesystem::path dir = MakeTempDir();
  {
    EchoServer server((dir / "echo.sock").string());
    for (auto _ : state) benchmark::DoNotOptimize(RoundTrip(server.path()));
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime()->MinTime(1.0);

void BM_DaemonRoundTrip(benchmark::State& state) {
  Daemon daemon;
  for (auto _ : state) benchmark::DoNotOptimize(RoundTrip(daemon.path()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonRoundTrip)->UseRealTime()->MinTime(1.0);

// Keeps each run's requests per second so the ratio can be printed last.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto echo = reporter.rates.find("BM_EchoRoundTrip/min_time:1.000/real_time");
  auto daemon = reporter.rates.find("BM_DaemonRoundTrip/min_time:1.000/real_time");
  if (echo != reporter.rates.end() && daemon != reporter.rates.end() && echo->second > 0) {
    std::printf("daemon requests/s: %.0f, echo requests/s: %.0f, ratio: %.3f (target >= 0.6)\n", daemon->second,
                echo->second, daemon->second / echo->second);
  }
  benchmark::Shutdown();
  return 0;
}
