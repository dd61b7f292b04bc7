/*
 * Runs the whole daemon against a temporary directory and checks it from the outside. The checks
 * cover socket replies, modes of the files it creates, log lines, and its exit status.
 * RunningDaemon starts RunDaemon on a thread and blocks until the server reports it is listening.
 * It stops the daemon through the server's stop flag. Start-up failures call RunDaemon directly,
 * because it returns before it would serve.
 */
#include "service/daemon.h"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "seqpacket_client.h"
#include "test_support.h"

namespace vorn_policy::service {
namespace {

using vorn_policy::testing::ReadFile;
using vorn_policy::testing::TempDir;
using vorn_policy::testing::WriteFile;
using namespace vorn_policy::testing;

using vorn_policy::testing::ModeOf;

// Every path is moved under the temporary directory. Standard error logging is turned off, so the
// log file is the only record the tests read.
DaemonConfig TempConfig(const TempDir& dir) {
  DaemonConfig config;
  config.socket_path = dir / "run/daemon.sock";
  config.resources_dir = dir / "resources";
  config.data_dir = dir / "state/db";
  config.db_path = dir / "state/db/vorn_policy.db";
  config.script_runs_dir = dir / "run/runs";
  config.logging.stderr_enabled = false;
  config.logging.file_path = dir / "log/daemon.log";
  return config;
}

// The active log file, under the name the operator is sent to (it is never
// renamed when the daemon stops); "" when it does not exist.
std::string ReadLog(const DaemonConfig& config) { return ReadFile(config.logging.file_path); }

// The whole daemon on a thread, as main runs it, stopped through the
// server's test hook.
class RunningDaemon {
 public:
  // The constructor blocks on the promise until the on_listening hook fires, so the socket accepts
  // connections once construction returns.
  explicit RunningDaemon(const DaemonConfig& config) : config_(config) {
    std::promise<void> listening;
    auto ready = listening.get_future();
    ipc::ServerOptions options;
    options.on_listening = [&listening] { listening.set_value(); };
    options.stop_requested = &stop_;
    // exit_status_ is written on the daemon thread and read only after join, in Stop.
    thread_ = std::thread([this, options] { exit_status_ = RunDaemon(config_, options); });
    ready.wait();
  }
  ~RunningDaemon() { Stop(); }
  // This sets the stop flag, opens one connection to the socket, then joins. A second call finds
  // the thread no longer joinable and just returns the saved status. The status stays -1 if
  // RunDaemon never returned.
  int Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      ConnectSeqpacket(config_.socket_path.string());
      thread_.join();
    }
    return exit_status_;
  }
  std::string socket() const { return config_.socket_path.string(); }

 private:
  DaemonConfig config_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int exit_status_ = -1;
};

// The result is valid JSON exactly `size` bytes long. For example, head is 46 bytes and tail is 2,
// so a size of 262144 gets 262096 'x' characters. A size below 48 underflows the unsigned
// subtraction.
std::string PaddedRequest(std::size_t size) {
  std::string head = R"({"id":"pad","module":"a","action":"b","data":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(RunDaemon, ServesOverItsSocketWithPrivateFiles) {
  TempDir dir;
  DaemonConfig config = TempConfig(dir);
  {
    RunningDaemon daemon(config);
    auto replies = RoundTrip(daemon.socket(), R"({"id":"r1","module":"a","action":"b"})");
    ASSERT_TRUE(replies.has_value());
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ((*replies)[0],
              R"({"id":"r1","kind":"final","ok":false,"code":"UNKNOWN_ACTION","message":"unknown module/action: a/b","data":{}})");

    // A request of exactly 262144 bytes is answered, and one byte more gets no reply. The test
    // thereby fixes the request size limit at that boundary.
    auto at_limit = RoundTrip(daemon.socket(), PaddedRequest(262144));
    ASSERT_TRUE(at_limit.has_value());
    ASSERT_EQ(at_limit->size(), 1u);
    EXPECT_NE((*at_limit)[0].find(R"("id":"pad")"), std::string::npos);
    // Both the oversized and the empty packet must leave the connection with no reply. RoundTrip
    // still returns a value in that case, holding an empty list.
    for (const std::string& unanswered : {PaddedRequest(262145), std::string()}) {
      auto none = RoundTrip(daemon.socket(), unanswered);
      ASSERT_TRUE(none.has_value());
      EXPECT_TRUE(none->empty()) << unanswered.size();
    }
    { base::UniqueFd closed_at_once = ConnectSeqpacket(daemon.socket()); }
    // A packet that is not JSON has no id to echo, so the final carries an empty id.
    auto garbage = RoundTrip(daemon.socket(), "not json");
    ASSERT_TRUE(garbage.has_value());
    ASSERT_EQ(garbage->size(), 1u);
    EXPECT_NE((*garbage)[0].find(R"({"id":"","kind":"final","ok":false,"code":"INVALID_JSON")"), std::string::npos);

    EXPECT_EQ(ModeOf(dir / "state/db"), 0700u);
    // The write-ahead log and its index exist while the daemon is connected.
    for (const char* file : {"vorn_policy.db", "vorn_policy.db-wal", "vorn_policy.db-shm"}) {
      EXPECT_EQ(ModeOf(dir / "state/db" / file), 0600u) << file;
    }
    EXPECT_EQ(ModeOf(dir / "run"), 0700u);
    EXPECT_EQ(ModeOf(dir / "run/daemon.sock"), 0600u);
    // Even a requested stop returns 1, since every way RunDaemon ends is treated as a failure.
    EXPECT_EQ(daemon.Stop(), 1);
  }
  // The log is read after the daemon's scope closes, so every line it wrote is in the file.
  const std::string log = ReadLog(config);
  for (const char* line : {"component=\"daemon\" status=\"STARTING\" message=\"daemon starting\"",
                           "component=\"store\" status=\"OK\" message=\"store initialized\"",
                           "component=\"scheduler\" status=\"OK\" message=\"monitor scheduler started\"",
                           "component=\"daemon\" status=\"STARTING\" message=\"server starting\"",
                           "status=\"UNKNOWN_ACTION\" error=\"UNKNOWN_ACTION\" elapsed_ms=",
                           "message=\"request failed: unknown module/action: a/b\""}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Existing files are narrowed to 0600, but a data directory that already exists keeps its 0750.
TEST(RunDaemon, ExistingDatabaseFilesAreNarrowedAndExistingDirectoriesKept) {
  TempDir dir;
  DaemonConfig config = TempConfig(dir);
  std::filesystem::create_directories(config.data_dir);
  ::chmod(config.data_dir.c_str(), 0750);
  const std::string db = config.db_path.string();
  for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
    WriteFile(file, "");
    ::chmod(file.c_str(), 0644);
  }
  // Once the constructor returns, start-up has passed the narrowing step, so the modes can be
  // checked at once.
  RunningDaemon daemon(config);
  EXPECT_EQ(ModeOf(config.data_dir), 0750u);
  for (const std::string& file : {db, db + "-wal", db + "-shm"}) EXPECT_EQ(ModeOf(file), 0600u) << file;
}

// Each setup breaks one start-up step. RunDaemon must then return 1 without creating the socket,
// and log a line naming the step that failed.
TEST(RunDaemon, StartupFailuresExitOneWithTheirLogLine) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&, DaemonConfig&)> setup;
    std::string line;
  };
  const Case cases[] = {
      {"data dir under a file",
       [](const TempDir& d, DaemonConfig& c) {
         // A regular file at "state" makes it impossible to create state/db beneath it.
         WriteFile(d / "state", "");
         (void)c;
       },
       "component=\"daemon\" status=\"DATA_DIR_CREATE_FAILED\" error=\"DATA_DIR_CREATE_FAILED\" "
       "message=\"runtime directory setup failed: "},
      {"database file that is not a database",
       [](const TempDir&, DaemonConfig& c) { WriteFile(c.db_path, std::string(4096, 'x')); },
       "component=\"store\" status=\"SQLITE_EXEC_FAILED\" error=\"SQLITE_EXEC_FAILED\" "
       "message=\"store schema init failed: file is not a database\""},
      {"database path is a directory",
       [](const TempDir&, DaemonConfig& c) { std::filesystem::create_directories(c.db_path); },
       "component=\"store\""},
      {"bad logging options", [](const TempDir&, DaemonConfig& c) { c.logging.format = "json"; }, ""},
  };
  // Each case gets a fresh directory and its own copy of the configuration.
  for (const Case& c : cases) {
    TempDir dir;
    DaemonConfig config = TempConfig(dir);
    c.setup(dir, config);
    EXPECT_EQ(RunDaemon(config), 1) << c.name;
    EXPECT_FALSE(std::filesystem::exists(config.socket_path)) << c.name;
    const std::string log = ReadLog(config);
    // A logging failure happens before any log file is created, so the log read back is empty.
    if (c.line.empty()) {
      EXPECT_TRUE(log.empty()) << c.name;
    } else {
      EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
    }
  }
}

}  // namespace
}  // namespace vorn_policy::service
