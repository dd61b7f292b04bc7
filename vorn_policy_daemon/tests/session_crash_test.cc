// A daemon killed with SIGKILL while a policy's apply script runs leaves its
// database behind mid-stage. A fresh daemon on the same database must still
// roll that session back and close it, leaving nothing of it in the live
// tables.
//
// The first daemon runs in a forked child (RunDaemon never returns there), so
// it can be killed for real; the script it was running is orphaned and, with
// this process as child subreaper, comes back to us to be killed and reaped.
// The second daemon runs on a thread of this process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "daemon_harness.h"
#include "service/config.h"
#include "service/daemon.h"
#include "session_tree_fixture.h"
#include "store/store.h"

namespace vorn_policy::testing {
namespace {

using base::DumpCompact;
using base::Json;
using Clock = std::chrono::steady_clock;

// Bound on waits that normally end within milliseconds: only a broken daemon
// reaches it, and the test then fails instead of hanging.
constexpr auto kWaitBound = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(5);

std::size_t ThreadCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// One client connection; every read is bounded so a daemon that neither
// answers nor goes away fails the test.
class Connection {
 public:
  explicit Connection(const std::filesystem::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval timeout{};
    timeout.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kWaitBound).count();
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool Send(const std::string& packet) {
    return ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
  }

  // The next packet; nullopt when the daemon closed the connection. A read
  // error or the bound sets `failed`.
  std::optional<std::string> Receive(bool& failed) {
    std::string buf(1 << 20, '\0');
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      failed = n < 0;
      if (n <= 0) return std::nullopt;
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
  }

 private:
  int fd_ = -1;
};

std::string RequestPacket(const std::string& action, const Json& data) {
  Json request = Json::object();
  request["id"] = "crash-1";
  request["module"] = "sessions";
  request["action"] = action;
  request["data"] = data;
  return DumpCompact(request);
}

Json ParsePacket(const std::string& packet) {
  base::Result<Json> parsed = base::ParseJsonStrict(packet);
  EXPECT_TRUE(parsed.ok()) << packet;
  return parsed.ok() ? *parsed : Json::object();
}

struct Answer {
  Json final = Json::object();
  std::vector<Json> progress;  // data of each progress packet, in order
};

Answer Call(const std::filesystem::path& socket_path, const std::string& action, const Json& data) {
  std::vector<std::string> packets = SeqpacketExchange(socket_path, RequestPacket(action, data));
  Answer answer;
  EXPECT_FALSE(packets.empty()) << action;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    Json packet = ParsePacket(packets[i]);
    if (i + 1 < packets.size()) {
      answer.progress.push_back(packet["data"]);
    } else {
      answer.final = std::move(packet);
    }
  }
  return answer;
}

// The first column of the first row as text ("" for NULL or no row), read
// on a connection of its own.
std::string Query(const std::filesystem::path& db_path, const std::string& sql) {
  base::Result<store::Store> opened = store::Store::Open(db_path.string());
  EXPECT_TRUE(opened.ok()) << opened.status().message();
  if (!opened.ok()) return "(no database)";
  base::Result<store::Statement> stmt = opened->Prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.status().message();
  if (!stmt.ok()) return "(bad query)";
  base::Result<bool> row = stmt->Step();
  EXPECT_TRUE(row.ok()) << sql << ": " << row.status().message();
  return row.ok() && *row ? stmt->ColumnText(0) : "";
}

// "policy:STATE" of every live policy, by policy id.
std::string LivePolicies(const std::filesystem::path& db_path) {
  return Query(db_path,
               "SELECT group_concat(policy_id || ':' || state, ' ') FROM "
               "(SELECT policy_id, state FROM policies_current ORDER BY policy_id)");
}

// The same daemon as the forked one, on a thread of this process, stopped
// through the server's stop flag.
class ThreadDaemon {
 public:
  explicit ThreadDaemon(const service::DaemonConfig& config) : config_(config) {
    ipc::ServerOptions options;
    options.stop_requested = &stop_;
    options.on_listening = [this] { listening_.store(true); };
    thread_ = std::thread([this, options] {
      exit_status_ = service::RunDaemon(config_, options);
      ended_.store(true);
    });
    const auto deadline = Clock::now() + kWaitBound;
    while (!listening_.load() && !ended_.load() && Clock::now() < deadline) std::this_thread::sleep_for(kPollStep);
  }
  ~ThreadDaemon() {
    stop_.store(true);
    { Connection wake(config_.socket_path); }
    if (thread_.joinable()) thread_.join();
  }
  ThreadDaemon(const ThreadDaemon&) = delete;
  ThreadDaemon& operator=(const ThreadDaemon&) = delete;

  bool listening() const { return listening_.load() && !ended_.load(); }

 private:
  service::DaemonConfig config_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
  int exit_status_ = 0;
};

class SessionCrashTest : public ::testing::Test {
 protected:
  SessionCrashTest() : tree_(dir_.path()) {
    tree_.AddPolicy({"p1", true});
    tree_.AddPolicy({"p2", true});
    tree_.AddPolicy({"p3", false});
    tree_.AddProfile("main", {{"p1", ""}, {"p2", "level = 2"}, {"p3", ""}});
    tree_.AddTarget("web", {"main"});
    base_script_ = ReadFile(ActScript("p2"));
    base_script_.erase(0, base_script_.find('\n') + 1);  // WriteScript puts the interpreter line back

    config_.socket_path = dir_ / "run/vorn.sock";
    config_.resources_dir = tree_.root();
    config_.data_dir = dir_ / "db";
    config_.db_path = dir_ / "db/vorn_policy.db";
    config_.script_runs_dir = dir_ / "run/runs";
    config_.logging.stderr_enabled = false;
    config_.logging.file_path = dir_ / "log/vorn_policy_daemon.log";
  }

  ~SessionCrashTest() override {
    if (daemon_pid_ > 0) {
      ::kill(daemon_pid_, SIGKILL);
      ::waitpid(daemon_pid_, nullptr, 0);
    }
    if (script_group_ > 0) KillAndReapGroup(script_group_);
    if (subreaper_set_) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }

  std::filesystem::path ActScript(const std::string& policy_id) const {
    return tree_.root() / "policies" / policy_id / "act.sh";
  }

  // The policy's first `action` run writes `host_text` (if any) to its host
  // file, starts a helper in its process group, records its pid (the
  // group's: the runner makes every script a group leader) and then waits to
  // be killed; after a bound it gives up with exit 99 so a stray run cannot
  // outlive the test for long. Later runs go on as usual. Every rollback
  // writes the backup it is given back to the host file.
  void HoldActionOf(const std::string& policy_id, const std::string& action, const std::string& host_text) {
    const std::string held = (tree_.control() / policy_id / (action + ".held")).string();
    const std::string pid_file = PidFile(policy_id).string();
    const std::string host = HostFile(policy_id).string();
    WriteScript(ActScript(policy_id),
                "if [ \"$VORN_ACTION\" = " + action + " ] && [ ! -e '" + held + "' ]; then\n"
                "  : > '" + held + "'\n" +
                (host_text.empty() ? "" : "  echo " + host_text + " > '" + host + "'\n") +
                "  sleep 600 &\n"
                "  echo $$ > '" + pid_file + ".tmp' && mv '" + pid_file + ".tmp' '" + pid_file + "'\n"
                "  i=0\n"
                "  while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                "  exit 99\n"
                "fi\n"
                "if [ \"$VORN_ACTION\" = rollback ]; then cat \"$VORN_BACKUP_JSON_PATH\" > '" + host + "'; fi\n" +
                base_script_);
  }

  // What a scenario leaves behind for the next case of a test.
  void ClearScenario(const std::string& policy_id) {
    std::filesystem::remove_all(dir_ / "db");
    std::filesystem::remove(PidFile(policy_id));
    for (const auto& entry : std::filesystem::directory_iterator(tree_.control() / policy_id)) {
      if (entry.path().extension() == ".held") std::filesystem::remove(entry.path());
    }
    tree_.ClearCalls();
  }

  std::filesystem::path HostFile(const std::string& policy_id) const { return tree_.control() / policy_id / "host"; }

  std::filesystem::path PidFile(const std::string& policy_id) const {
    return tree_.control() / policy_id / "held.pid";
  }

  // Forks the daemon. The child must be the copy of a single-threaded
  // process: it runs the whole daemon, logging and store included.
  void StartForkedDaemon() {
    ASSERT_EQ(ThreadCount(), 1u) << "fork needs a single-threaded test process";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0) << std::strerror(errno);
    subreaper_set_ = true;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      if (::getppid() != parent) ::_exit(70);
      if (stderr_reader_gone_) {
        // As a freshly started daemon has it, whatever daemons this process
        // ran before.
        ::signal(SIGPIPE, SIG_DFL);
        int ends[2];
        if (::pipe(ends) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) ::_exit(72);
        ::close(ends[0]);
        ::close(ends[1]);
      }
      const int status = service::RunDaemon(config_);
      ::_exit(status == 0 ? 71 : status);
    }
    daemon_pid_ = pid;
    const auto deadline = Clock::now() + kWaitBound;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(daemon_pid_, &status, WNOHANG) == daemon_pid_) {
        daemon_pid_ = -1;
        FAIL() << "forked daemon ended during start-up, status " << status;
      }
      if (Connection(config_.socket_path).connected()) return;
      std::this_thread::sleep_for(kPollStep);
    }
    FAIL() << "forked daemon did not start listening";
  }

  void KillForkedDaemon(int sig) {
    ASSERT_GT(daemon_pid_, 0);
    ASSERT_EQ(::kill(daemon_pid_, sig), 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(::waitpid(daemon_pid_, &status, 0), daemon_pid_);
    daemon_pid_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
  }

  // Whether every process of the group is gone, within the wait bound. Its
  // members come back to this process (their subreaper) and are reaped here.
  static bool GroupEnds(pid_t group) {
    const auto deadline = Clock::now() + kWaitBound;
    while (Clock::now() < deadline) {
      while (::waitpid(-group, nullptr, WNOHANG) > 0) {
      }
      if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(kPollStep);
    }
    return false;
  }

  // The group's members are orphans reparented to this process by now (it is
  // their subreaper), so each one can be waited for.
  static void KillAndReapGroup(pid_t group) {
    ::kill(-group, SIGKILL);
    for (;;) {
      if (::waitpid(-group, nullptr, 0) > 0) continue;
      if (errno == EINTR) continue;
      break;  // ECHILD: none of ours is left in the group
    }
  }

  pid_t WaitForPidFile(const std::string& policy_id) {
    const auto deadline = Clock::now() + kWaitBound;
    while (Clock::now() < deadline) {
      if (std::filesystem::exists(PidFile(policy_id))) {
        std::string text = ReadFile(PidFile(policy_id));
        return static_cast<pid_t>(std::stol(text));
      }
      std::this_thread::sleep_for(kPollStep);
    }
    return -1;
  }

  TempDir dir_;
  SessionTree tree_;
  service::DaemonConfig config_;
  std::string base_script_;  // p2's script as the tree wrote it, without its interpreter line
  pid_t daemon_pid_ = -1;
  pid_t script_group_ = -1;
  bool subreaper_set_ = false;
  // The forked daemon's standard error is a pipe nobody reads any more.
  bool stderr_reader_gone_ = false;
};

// A daemon whose standard error nobody reads any more (its journal stopped,
// its pipe closed) goes on serving instead of dying at its next log line.
TEST_F(SessionCrashTest, DaemonOutlivesTheReaderOfItsStandardError) {
  config_.logging.stderr_enabled = true;
  stderr_reader_gone_ = true;
  ASSERT_NO_FATAL_FAILURE(StartForkedDaemon());
  for (int i = 0; i < 2; ++i) {
    Answer listed = Call(config_.socket_path, "list", Json::object());
    EXPECT_EQ(listed.final["ok"], true) << DumpCompact(listed.final);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(daemon_pid_, &status, WNOHANG), 0) << "daemon ended, status " << status;
}

// The scenario, one stage per call; each test drives it as far as it needs.
class SessionCrashScenario : public SessionCrashTest {
 protected:
  // Creates a session of p1, p2, p3, runs the stages `before` on it, and
  // ends the daemon with `sig` while p2's script of `stage` runs (writing
  // `host_text` to p2's host file first).
  void KillDaemonMidStage(const std::string& stage, const std::vector<std::string>& before,
                          const std::string& host_text, int sig = SIGKILL) {
    HoldActionOf("p2", stage, host_text);
    ASSERT_NO_FATAL_FAILURE(StartForkedDaemon());
    Answer created = Call(config_.socket_path, "create", Json{{"target_id", "web"}});
    ASSERT_EQ(created.final["ok"], true) << DumpCompact(created.final);
    session_id_ = created.final["data"]["session_id"].get<std::string>();
    for (const std::string& earlier : before) {
      Answer a = Call(config_.socket_path, earlier, Json{{"session_id", session_id_}});
      ASSERT_EQ(a.final["ok"], true) << earlier << ": " << DumpCompact(a.final);
      ASSERT_EQ(a.final["data"]["counts"]["succeeded"], 3) << earlier << ": " << DumpCompact(a.final);
    }

    // p2's script holds; the daemon dies under it.
    Connection cut(config_.socket_path);
    ASSERT_TRUE(cut.connected());
    ASSERT_TRUE(cut.Send(RequestPacket(stage, Json{{"session_id", session_id_}})));
    bool failed = false;
    while (cut_progress_.empty() || cut_progress_.back() != "p2 running") {
      std::optional<std::string> packet = cut.Receive(failed);
      ASSERT_TRUE(packet.has_value()) << "connection ended early (read error: " << failed << ")";
      Json p = ParsePacket(*packet);
      ASSERT_EQ(p["kind"], "progress") << *packet;
      cut_progress_.push_back(p["data"]["policy_id"].get<std::string>() + " " +
                              p["data"]["status"].get<std::string>());
    }

    const pid_t script = WaitForPidFile("p2");
    ASSERT_GT(script, 0) << "p2's " << stage << " script never started";
    ASSERT_EQ(::getpgid(script), script);
    script_group_ = script;

    ASSERT_NO_FATAL_FAILURE(KillForkedDaemon(sig));
    std::optional<std::string> after = cut.Receive(failed);
    EXPECT_FALSE(after.has_value()) << "packet after the kill: " << *after;
    EXPECT_FALSE(failed) << "the connection should end, not time out";
  }

  // The first apply half-writes p2's host file and holds.
  void KillDaemonMidApply(int sig = SIGKILL) {
    KillDaemonMidStage("apply", {"pre_check", "backup"}, "half-written", sig);
  }

  // A daemon on the same database and socket, as after a restart.
  void StartFreshDaemon() {
    fresh_.emplace(config_);
    ASSERT_TRUE(fresh_->listening());
  }

  std::string SessionColumns() {
    return Query(config_.db_path, "SELECT state || ' ' || stage_goal || ' ' || ifnull(cursor_policy_id, '-') "
                                  "FROM sessions");
  }

  std::string session_id_;
  // "<policy> <status>" of each progress record the cut-short stage sent.
  std::vector<std::string> cut_progress_;
  std::optional<ThreadDaemon> fresh_;
};

TEST_F(SessionCrashScenario, KilledApplyLeavesItsStageHalfDone) {
  ASSERT_NO_FATAL_FAILURE(KillDaemonMidApply());
  EXPECT_EQ(cut_progress_, (std::vector<std::string>{"p1 running", "p1 ok", "p2 running"}));

  // p1 applied with its event; p2 recorded as possibly changed (its failure
  // state, stored before its script started) with no event of its cut-short
  // run; the session at BACKED_UP with its cursor on p2.
  EXPECT_EQ(Query(config_.db_path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(LivePolicies(config_.db_path), "p1:APPLIED p2:APPLY_FAILED p3:BACKED_UP");
  EXPECT_EQ(SessionColumns(), "OPEN BACKED_UP p2");
  EXPECT_EQ(Query(config_.db_path, "SELECT group_concat(policy_id) FROM events WHERE kind = 'sessions.apply'"), "p1");
  EXPECT_EQ(Query(config_.db_path, "SELECT count(*) FROM backups"), "3");
}

// The killed daemon's script died with it; what it left in its group is
// ended by the next daemon before that one serves.
TEST_F(SessionCrashScenario, NoScriptOutlivesTheDaemon) {
  struct Case {
    const char* name;
    int sig;
  };
  for (const Case& c : {Case{"SIGTERM ends the scripts before the daemon", SIGTERM},
                        Case{"SIGKILL: the next daemon ends what is left", SIGKILL}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(KillDaemonMidApply(c.sig));
    if (c.sig == SIGKILL) {
      ASSERT_NO_FATAL_FAILURE(StartFreshDaemon());
      fresh_.reset();
    }
    EXPECT_TRUE(GroupEnds(script_group_)) << "a process of the script's group survived";
    script_group_ = -1;
    EXPECT_EQ(ReadFile(HostFile("p2")), "half-written\n");
    ClearScenario("p2");
    cut_progress_.clear();
  }
}

TEST_F(SessionCrashScenario, FreshDaemonRollsBackTheKilledSession) {
  ASSERT_NO_FATAL_FAILURE(KillDaemonMidApply());
  ASSERT_NO_FATAL_FAILURE(StartFreshDaemon());
  ASSERT_TRUE(GroupEnds(script_group_));
  script_group_ = -1;
  // The half-done apply's backup is still there for its rollback.
  EXPECT_EQ(Query(config_.db_path, "SELECT count(*) FROM backups"), "3");
  EXPECT_EQ(ReadFile(HostFile("p2")), "half-written\n");

  Answer rollback = Call(config_.socket_path, "rollback", Json{{"session_id", session_id_}});
  ASSERT_EQ(rollback.final["ok"], true) << DumpCompact(rollback.final);
  EXPECT_EQ(rollback.final["message"], "rollback finished");
  EXPECT_EQ(DumpCompact(rollback.final["data"]["counts"]),
            "{\"policies_total\":3,\"succeeded\":3,\"failed\":0,\"noop\":0,\"skipped\":0}");
  std::vector<std::string> walk;
  for (const Json& p : rollback.progress) {
    walk.push_back(p["policy_id"].get<std::string>() + " " + p["message"].get<std::string>());
  }
  EXPECT_EQ(walk, (std::vector<std::string>{"p3 rollback running", "p3 ok: policy reconciled to CREATED",
                                            "p2 rollback running", "p2 ok: policy reconciled to CREATED",
                                            "p1 rollback running", "p1 ok: policy reconciled to CREATED"}));
  // p1 was applied and p2 possibly: both rollback scripts got the backup
  // taken before apply, and p2's host file is restored from it.
  EXPECT_EQ(ReadFile(tree_.control() / "p1/rollback.in"), "{\"policy\":\"p1\"}");
  EXPECT_EQ(ReadFile(HostFile("p2")), "{\"policy\":\"p2\"}");
  EXPECT_EQ(Query(config_.db_path, "SELECT count(*) FROM backups"), "0");
  EXPECT_EQ(LivePolicies(config_.db_path), "p1:CREATED p2:CREATED p3:CREATED");
  EXPECT_EQ(SessionColumns(), "OPEN CREATED -");
}

TEST_F(SessionCrashScenario, FreshDaemonClosesTheRolledBackSession) {
  ASSERT_NO_FATAL_FAILURE(KillDaemonMidApply());
  ASSERT_NO_FATAL_FAILURE(StartFreshDaemon());
  ASSERT_EQ(Call(config_.socket_path, "rollback", Json{{"session_id", session_id_}}).final["ok"], true);

  Answer close = Call(config_.socket_path, "close", Json{{"session_id", session_id_}});
  ASSERT_EQ(close.final["ok"], true) << DumpCompact(close.final);
  EXPECT_EQ(close.final["message"], "close finished");
  EXPECT_EQ(DumpCompact(close.final["data"]["counts"]),
            "{\"policies_total\":3,\"released\":0,\"closed\":3,\"rollback_succeeded\":0,\"rollback_not_needed\":3,"
            "\"no_rollback\":0,\"failed\":0}");

  // Nothing of the session is live any more; its policies are archived.
  EXPECT_EQ(Query(config_.db_path, "SELECT state || ' ' || ifnull(cursor_policy_id, '-') FROM sessions"), "CLOSED -");
  EXPECT_EQ(LivePolicies(config_.db_path), "");
  EXPECT_EQ(Query(config_.db_path, "SELECT count(*) FROM policy_owners"), "0");
  EXPECT_EQ(Query(config_.db_path, "SELECT count(*) FROM backups"), "0");
  EXPECT_EQ(Query(config_.db_path,
                  "SELECT group_concat(policy_id || ' ' || end_reason || ' ' || related_session_ids, ', ') FROM "
                  "(SELECT * FROM policies_archive ORDER BY policy_id)"),
            "p1 close_not_needed [\"" + session_id_ + "\"], p2 close_not_needed [\"" + session_id_ +
                "\"], p3 close_not_needed [\"" + session_id_ + "\"]");
  EXPECT_EQ(Query(config_.db_path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Call(config_.socket_path, "close", Json{{"session_id", session_id_}}).final["code"], "SESSION_CLOSED");
}

// A read-only stage records nothing that a crash under its script would
// need undone: the cut-short stage is requested again and goes through, and
// the session goes on from there.
TEST_F(SessionCrashScenario, AReadOnlyStageCutShortIsSimplyRunAgain) {
  struct Case {
    const char* stage;
    std::vector<std::string> before;
    std::string live_after_kill;  // p1 done, p2 as before the stage
    std::string counts_again;
    const char* next;
  };
  const Case cases[] = {
      {"pre_check", {}, "p1:PRE_CHECKED p2:CREATED p3:CREATED",
       "{\"policies_total\":3,\"succeeded\":3,\"failed\":0,\"noop\":0,\"skipped\":0}", "backup"},
      {"backup", {"pre_check"}, "p1:BACKED_UP p2:PRE_CHECKED p3:PRE_CHECKED",
       "{\"policies_total\":3,\"succeeded\":2,\"failed\":0,\"noop\":1,\"skipped\":0}", "apply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    ASSERT_NO_FATAL_FAILURE(KillDaemonMidStage(c.stage, c.before, ""));
    EXPECT_EQ(Query(config_.db_path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(LivePolicies(config_.db_path), c.live_after_kill);
    ASSERT_NO_FATAL_FAILURE(StartFreshDaemon());
    ASSERT_TRUE(GroupEnds(script_group_));
    script_group_ = -1;

    Answer again = Call(config_.socket_path, c.stage, Json{{"session_id", session_id_}});
    ASSERT_EQ(again.final["ok"], true) << DumpCompact(again.final);
    EXPECT_EQ(DumpCompact(again.final["data"]["counts"]), c.counts_again);
    Answer next = Call(config_.socket_path, c.next, Json{{"session_id", session_id_}});
    ASSERT_EQ(next.final["ok"], true) << DumpCompact(next.final);
    EXPECT_EQ(next.final["data"]["counts"]["succeeded"], 3) << DumpCompact(next.final);
    EXPECT_EQ(Query(config_.db_path, "PRAGMA integrity_check"), "ok");

    fresh_.reset();
    ClearScenario("p2");
    cut_progress_.clear();
  }
}

// A rollback cut short by the daemon's death leaves the policy whose
// rollback script ran in ROLLBACK_FAILED with its backup kept; rolling back
// again restores its host file from that backup.
TEST_F(SessionCrashScenario, FreshDaemonFinishesARollbackCutShort) {
  ASSERT_NO_FATAL_FAILURE(KillDaemonMidStage("rollback", {"pre_check", "backup", "apply"}, "half-restored"));
  EXPECT_EQ(cut_progress_, (std::vector<std::string>{"p3 running", "p3 ok", "p2 running"}));
  EXPECT_EQ(Query(config_.db_path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(LivePolicies(config_.db_path), "p1:APPLIED p2:ROLLBACK_FAILED p3:CREATED");
  EXPECT_EQ(Query(config_.db_path, "SELECT group_concat(policy_id) FROM (SELECT policy_id FROM backups ORDER BY 1)"),
            "p1,p2");
  EXPECT_EQ(SessionColumns(), "OPEN APPLIED p2");
  EXPECT_EQ(ReadFile(HostFile("p2")), "half-restored\n");

  ASSERT_NO_FATAL_FAILURE(StartFreshDaemon());
  ASSERT_TRUE(GroupEnds(script_group_));
  script_group_ = -1;
  Answer rollback = Call(config_.socket_path, "rollback", Json{{"session_id", session_id_}});
  ASSERT_EQ(rollback.final["ok"], true) << DumpCompact(rollback.final);
  EXPECT_EQ(DumpCompact(rollback.final["data"]["counts"]),
            "{\"policies_total\":3,\"succeeded\":3,\"failed\":0,\"noop\":0,\"skipped\":0}");
  EXPECT_EQ(ReadFile(HostFile("p2")), "{\"policy\":\"p2\"}");
  EXPECT_EQ(Query(config_.db_path, "SELECT count(*) FROM backups"), "0");
  EXPECT_EQ(LivePolicies(config_.db_path), "p1:CREATED p2:CREATED p3:CREATED");
  EXPECT_EQ(SessionColumns(), "OPEN CREATED -");
  EXPECT_EQ(Query(config_.db_path, "PRAGMA integrity_check"), "ok");
}

// Killed at any moment of a session's whole road, a daemon leaves a
// database that a fresh one reads and finishes: integrity ok, every owner
// with its policy's live record, every policy that may have changed the host
// with its backup, and a close that rolls back and archives everything.
// The first round runs the road to its end and times each request; the
// later rounds kill the daemon a third and two thirds into each request.
TEST_F(SessionCrashScenario, AKillAtAnyMomentLeavesAStateAFreshDaemonFinishes) {
  const char* const road[] = {"create", "pre_check", "backup", "apply", "verify", "commit", "monitor", "rollback",
                              "close"};
  std::vector<Clock::duration> kill_times;  // from the first request on
  Clock::duration request_end{};
  for (std::size_t round = 0; round == 0 || round <= kill_times.size(); ++round) {
    const Clock::duration kill_after = round == 0 ? Clock::duration::zero() : kill_times[round - 1];
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kill_after).count()) + " ms");
    ASSERT_NO_FATAL_FAILURE(StartForkedDaemon());
    const Clock::time_point start = Clock::now();
    std::thread killer;
    if (round > 0) {
      killer = std::thread([pid = daemon_pid_, after = kill_after] {
        std::this_thread::sleep_for(after);
        ::kill(pid, SIGKILL);
      });
    }
    std::string session_id;
    for (const char* stage : road) {
      Json data = std::string(stage) == "create" ? Json{{"target_id", "web"}} : Json{{"session_id", session_id}};
      std::vector<std::string> packets;
      try {
        packets = SeqpacketExchange(config_.socket_path, RequestPacket(stage, data));
      } catch (const std::exception&) {
        break;  // the daemon is gone
      }
      if (packets.empty()) break;
      Json final = ParsePacket(packets.back());
      if (final["kind"] != "final") break;  // cut off mid-request
      ASSERT_EQ(final["ok"], true) << stage << ": " << DumpCompact(final);
      if (session_id.empty()) session_id = final["data"]["session_id"].get<std::string>();
      if (round == 0) {
        const Clock::duration begun = kill_times.empty() ? Clock::duration{} : request_end;
        request_end = Clock::now() - start;
        kill_times.push_back(begun + (request_end - begun) / 3);
        kill_times.push_back(begun + (request_end - begun) * 2 / 3);
      }
    }
    if (killer.joinable()) {
      killer.join();
    } else {
      ::kill(daemon_pid_, SIGKILL);
    }
    ASSERT_EQ(::waitpid(daemon_pid_, nullptr, 0), daemon_pid_);
    daemon_pid_ = -1;

    EXPECT_EQ(Query(config_.db_path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Query(config_.db_path, "SELECT count(*) FROM policy_owners o WHERE NOT EXISTS "
                                     "(SELECT 1 FROM policies_current p WHERE p.policy_id = o.policy_id)"),
              "0");
    EXPECT_EQ(Query(config_.db_path,
                    "SELECT ifnull(group_concat(policy_id || ':' || state), '') FROM policies_current p WHERE state "
                    "NOT IN ('CREATED', 'PRE_CHECKED', 'PRE_CHECK_FAILED', 'BACKED_UP', 'BACKUP_FAILED') AND NOT "
                    "EXISTS (SELECT 1 FROM backups b WHERE b.policy_id = p.policy_id)"),
              "")
        << "a policy that may have changed the host has no backup";

    ASSERT_NO_FATAL_FAILURE(StartFreshDaemon());
    const std::string open_session =
        Query(config_.db_path, "SELECT ifnull(max(session_id), '') FROM sessions WHERE state <> 'CLOSED'");
    if (!open_session.empty()) {
      Answer close = Call(config_.socket_path, "close", Json{{"session_id", open_session}});
      EXPECT_EQ(close.final["ok"], true) << DumpCompact(close.final);
    }
    EXPECT_EQ(LivePolicies(config_.db_path), "");
    EXPECT_EQ(Query(config_.db_path, "SELECT count(*) FROM backups"), "0");
    EXPECT_EQ(Query(config_.db_path, "PRAGMA integrity_check"), "ok");

    fresh_.reset();
    // Whatever the killed daemon's scripts left came back to this process.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ClearScenario("p2");
  }
}

}  // namespace
}  // namespace vorn_policy::testing
