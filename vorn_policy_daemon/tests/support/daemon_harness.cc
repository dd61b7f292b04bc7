/*
 * Runs a whole daemon inside the test process and talks to it over its seqpacket socket. The
 * constructor points every path of the config into the temporary directory, starts
 * `service::RunDaemon` on `thread_` and blocks until the server reports that it is listening.
 * `Exchange`, `Request` and `Call` each open a new connection through `SeqpacketExchange`, send
 * one packet and read until the daemon closes the connection. The destructor sets `stop_`, makes
 * one more connection without sending anything, then joins the thread.
 */
#include "daemon_harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "service/daemon.h"

namespace vorn_policy::testing {

std::vector<std::string> SeqpacketExchange(const std::filesystem::path& socket_path, std::string_view packet) {
  std::vector<std::string> packets;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The bound leaves the last byte of `sun_path` as the zero from `addr{}`, so a path that is too
  // long is cut short but stays terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  }
  // An empty packet sends nothing and only connects and reads; the destructor relies on this.
  if (!packet.empty() && ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    throw std::runtime_error("send failed");
  }
  // The buffer is 8 MiB (8 << 20). A seqpacket `recv` returns one whole packet per call, and any
  // part beyond the buffer is lost.
  std::string buf(8 << 20, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // A 0 means the daemon closed the connection. Any other error also ends the loop and returns
    // only the packets read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    packets.emplace_back(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return packets;
}

InProcessDaemon::InProcessDaemon(std::filesystem::path resources_dir) {
  config_.socket_path = tmp_ / "run/vorn.sock";
  // An empty argument selects <tmp>/resources, which is not created here.
  config_.resources_dir = resources_dir.empty() ? tmp_ / "resources" : resources_dir;
  config_.data_dir = tmp_ / "db";
  config_.db_path = tmp_ / "db/vorn_policy.db";
  config_.script_runs_dir = tmp_ / "run/runs";
  config_.logging.stderr_enabled = false;
  config_.logging.file_path = tmp_ / "log/vorn_policy_daemon.log";

  ipc::ServerOptions options;
  options.stop_requested = &stop_;
  options.on_listening = [this] { listening_.store(true); };
  // `options` is copied into the thread. Its callback sets `listening_`, and the daemon's return
  // value lands in `exit_status_`.
  thread_ = std::thread([this, options] { exit_status_ = service::RunDaemon(config_, options); });
  // Polls every 2 ms for up to 20 s, then gives up and throws.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!listening_.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!listening_.load()) throw std::runtime_error("in-process daemon did not start listening");
}

InProcessDaemon::~InProcessDaemon() {
  stop_.store(true);
  // Failures are ignored because the daemon may already have closed its socket.
  try {
    SeqpacketExchange(config_.socket_path, "");
  } catch (const std::exception&) {
  }
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> InProcessDaemon::Exchange(std::string_view packet) const {
  return SeqpacketExchange(config_.socket_path, packet);
}

base::Json InProcessDaemon::Request(std::string_view module, std::string_view action, const base::Json& data) const {
  base::Json request = base::Json::object();
  request["id"] = "t1";
  request["module"] = std::string(module);
  request["action"] = std::string(action);
  request["data"] = data;
  auto packets = Exchange(base::DumpCompact(request));
  if (packets.empty()) throw std::runtime_error("no answer");
  // Only the last packet is parsed, and any progress packets before it are dropped.
  auto parsed = base::ParseJsonStrict(packets.back());
  if (!parsed.ok()) throw std::runtime_error("final packet is not JSON: " + packets.back());
  return *parsed;
}

DaemonAnswer InProcessDaemon::Call(const base::Json& request) const {
  DaemonAnswer answer;
  answer.packets = Exchange(base::DumpCompact(request));
  const std::vector<std::string>& packets = answer.packets;
  // These checks do not stop the test. If the last packet is not JSON, `answer.final` keeps its
  // default value.
  EXPECT_FALSE(packets.empty());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    base::Result<base::Json> parsed = base::ParseJsonStrict(packets[i]);
    EXPECT_TRUE(parsed.ok()) << packets[i].substr(0, 200);
    if (!parsed.ok()) continue;
    EXPECT_EQ((*parsed)["id"], request["id"]);
    if (i + 1 < packets.size()) {
      EXPECT_EQ((*parsed)["kind"], "progress");
      answer.progress.push_back((*parsed)["data"]);
    } else {
      EXPECT_EQ((*parsed)["kind"], "final");
      answer.final = std::move(*parsed);
    }
  }
  return answer;
}

}  // namespace vorn_policy::testing
