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
#include <string>
#include <thread>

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
  vorn_policy::bench::Daemon daemon;
  for (auto _ : state) benchmark::DoNotOptimize(RoundTrip(daemon.path()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonRoundTrip)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vorn_policy::bench::CounterReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double echo = reporter.Get("BM_EchoRoundTrip/min_time:1.000/real_time", "items_per_second");
  const double daemon = reporter.Get("BM_DaemonRoundTrip/min_time:1.000/real_time", "items_per_second");
  if (echo > 0 && daemon > 0) {
    std::printf("daemon requests/s: %.0f, echo requests/s: %.0f, ratio: %.3f (target >= 0.6)\n", daemon, echo,
                daemon / echo);
  }
  benchmark::Shutdown();
  return 0;
}
