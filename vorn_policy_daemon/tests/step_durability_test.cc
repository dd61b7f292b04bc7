// When what a policy step records reaches the disk. A script that may change
// the host (apply, rollback, monitor apply) must start only once the record
// that makes a crash under it undoable (the policy's failure state) is
// committed and synced; every lifecycle answer must follow a sync, so that
// nothing an operator is told can be lost. Read-only steps may leave their
// commits unsynced in between, which is not held against them here.
//
// The database's files go through a VFS that knows whether the write-ahead
// log holds writes no sync has covered. Gated scripts wait at a FIFO while a
// watcher thread looks: what the log holds at that moment, and what a
// second connection reads as the policy's state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lifecycle_fixture.h"
#include "monitor/monitor_scheduler.h"
#include "policies/policy_monitor.h"
#include "sessions/session_close.h"
#include "sessions/session_rollback.h"
#include "sync_counting_vfs.h"

namespace vorn_policy::testing {
namespace {

using store::PolicyState;
using store::SessionStatus;

// What a gated script found when it started.
struct ScriptStart {
  std::string policy_id;
  bool on_disk = false;      // the write-ahead log held nothing unsynced
  std::string stored_state;  // the policy's state, as another connection reads it

  bool operator==(const ScriptStart&) const = default;
};

void PrintTo(const ScriptStart& start, std::ostream* out) {
  *out << start.policy_id << (start.on_disk ? " on disk " : " NOT on disk ") << start.stored_state;
}

// Gates `action` of the given policies and records each gated start, until
// it goes away.
class ScriptStartWatch {
 public:
  ScriptStartWatch(const SyncCountingVfs& vfs, const SessionTree& tree, const std::filesystem::path& db_path,
                   const std::string& action, const std::vector<std::string>& policy_ids)
      : vfs_(vfs), db_path_(db_path) {
    for (const std::string& policy_id : policy_ids) {
      const std::filesystem::path gate = tree.control() / policy_id / (action + ".gate");
      EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0) << gate;
      gates_.push_back({policy_id, gate});
    }
    thread_ = std::thread([this] { Watch(); });
  }
  ~ScriptStartWatch() {
    stop_.store(true);
    thread_.join();
    for (const Gate& gate : gates_) std::filesystem::remove(gate.path);
  }

  std::vector<ScriptStart> starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }

 private:
  struct Gate {
    std::string policy_id;
    std::filesystem::path path;
    // Let go of, and the script has not closed its end yet.
    bool passed = false;
  };

  // A writer's open succeeds only while a script holds the gate open; the
  // script goes on once the writer closes it, and a gate is taken for a new
  // start only after its reader has let go of it.
  void Watch() {
    base::Result<store::Store> witness = store::Store::Open(db_path_.string());
    ASSERT_TRUE(witness.ok());
    while (!stop_.load()) {
      for (Gate& gate : gates_) {
        const int fd = ::open(gate.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          gate.passed = false;
          continue;
        }
        if (gate.passed) {
          ::close(fd);
          continue;
        }
        gate.passed = true;
        ScriptStart start{gate.policy_id, !vfs_.wal_unsynced(), "(no row)"};
        base::Result<std::optional<store::PolicyCurrentRow>> row = witness->GetPolicyCurrent(gate.policy_id);
        if (row.ok() && row->has_value()) start.stored_state = store::PolicyStateName((*row)->state);
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        starts_.push_back(start);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const SyncCountingVfs& vfs_;
  std::filesystem::path db_path_;
  std::vector<Gate> gates_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<ScriptStart> starts_;
  std::thread thread_;
};

// A lifecycle body as a call that gives the status of its answer.
template <typename Result, typename Body>
std::function<base::Status()> Answer(Body body) {
  return [body] {
    Result result;
    body(result);
    return result.status;
  };
}

// Registered before the fixture opens its store, so that every connection
// goes through it.
struct CountingVfsFirst {
  SyncCountingVfs vfs_;
};

class StepDurabilityTest : protected CountingVfsFirst, public LifecycleFixture {
 protected:
  std::filesystem::path db_path() const { return dir_ / "db.sqlite"; }

  // A new "web" session driven to `status`.
  std::string WebSessionAt(SessionStatus status) {
    const std::string session = NewSession("web");
    DriveTo(session, status);
    return session;
  }

  // p1 of a "web" session under monitor, found failing by its last verify.
  std::string MonitoredP1FailingVerify() {
    const std::string session = WebSessionAt(SessionStatus::kMonitoredCommitted);
    SetState("p1", PolicyState::kMonitorVerifyFailed);
    return session;
  }
};

TEST_F(StepDurabilityTest, AHostChangingScriptStartsOnlyOnceItsRecordIsOnDisk) {
  struct Case {
    const char* name;
    const char* action;
    std::vector<std::string> policies;
    std::string record;  // the state stored before the script
    std::function<void()> run;
  };
  CollectingEmitter sink;
  std::string session;
  const Case cases[] = {
      {"apply stage", "apply", {"p1", "p2", "p3"}, "APPLY_FAILED",
       [&] {
         session = WebSessionAt(SessionStatus::kBackedUp);
         sessions::SessionStageResult r;
         sessions::RunSessionApply(r, tree_.root(), store_, session, sink.Make("apply"));
         EXPECT_TRUE(r.status.ok()) << r.status.message();
       }},
      {"session rollback", "rollback", {"p3", "p2", "p1"}, "ROLLBACK_FAILED",
       [&] {
         session = WebSessionAt(SessionStatus::kApplied);
         sessions::SessionStageResult r;
         sessions::RunSessionRollback(r, tree_.root(), store_, {session}, true, sink.Make("rollback"));
         EXPECT_TRUE(r.status.ok()) << r.status.message();
       }},
      {"session close", "rollback", {"p3", "p2", "p1"}, "ROLLBACK_FAILED",
       [&] {
         session = WebSessionAt(SessionStatus::kApplied);
         sessions::SessionCloseResult r;
         sessions::RunSessionClose(r, tree_.root(), store_, {session, false}, true, sink.Make("close"));
         EXPECT_TRUE(r.status.ok()) << r.status.message();
       }},
      {"monitor step of a request", "monitor_apply", {"p1"}, "MONITOR_APPLY_FAILED",
       [&] {
         session = MonitoredP1FailingVerify();
         policies::PolicyMonitorResult r;
         policies::RunPolicyMonitor(r, tree_.root(), store_, "p1", sink.Make("monitor"));
         EXPECT_TRUE(r.status.ok()) << r.status.message();
       }},
      {"monitor thread", "monitor_apply", {"p1"}, "MONITOR_APPLY_FAILED",
       [&] {
         session = MonitoredP1FailingVerify();
         monitor::MonitorScheduler scheduler(tree_.root(), db_path(), std::make_shared<std::mutex>());
         ASSERT_TRUE(scheduler.Start().ok());
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         while (State("p1") != PolicyState::kMonitoredCommitted && std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         scheduler.Stop();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptStart> expected;
    for (const std::string& policy_id : c.policies) expected.push_back({policy_id, true, c.record});
    std::vector<ScriptStart> starts;
    {
      ScriptStartWatch watch(vfs_, tree_, db_path(), c.action, c.policies);
      c.run();
      starts = watch.starts();
    }
    EXPECT_EQ(starts, expected);
    // The next case starts from no live policy.
    sessions::SessionCloseResult closed;
    sessions::RunSessionClose(closed, tree_.root(), store_, {session, true}, true, sink.Make("close"));
  }
}

TEST_F(StepDurabilityTest, EveryLifecycleAnswerFollowsASync) {
  const std::string session = NewSession("web");
  CollectingEmitter sink;
  // Refuses the fourth record: p2's "running", sent once p1's pre-check is
  // committed.
  CollectingEmitter refusing;
  refusing.fail_after = 3;
  struct Stage {
    const char* name;
    std::function<base::Status()> run;
    std::string_view code = "OK";
  };
  const std::filesystem::path& root = tree_.root();
  const Stage stages[] = {
      {"pre_check cut short by a refused record",
       Answer<sessions::SessionStageResult>(
           [&](auto& r) { sessions::RunSessionPreCheck(r, root, store_, session, refusing.Make("pre_check")); }),
       "SEND_FAILED"},
      {"pre_check", Answer<sessions::SessionStageResult>(
                        [&](auto& r) { sessions::RunSessionPreCheck(r, root, store_, session, sink.Make("pre_check")); })},
      {"backup", Answer<sessions::SessionStageResult>(
                     [&](auto& r) { sessions::RunSessionBackup(r, root, store_, session, sink.Make("backup")); })},
      {"apply", Answer<sessions::SessionStageResult>(
                    [&](auto& r) { sessions::RunSessionApply(r, root, store_, session, sink.Make("apply")); })},
      {"verify", Answer<sessions::SessionVerifyResult>(
                     [&](auto& r) { sessions::RunSessionVerify(r, root, store_, session, sink.Make("verify")); })},
      {"commit", Answer<sessions::SessionCommitResult>(
                     [&](auto& r) { sessions::RunSessionCommit(r, root, store_, session, sink.Make("commit")); })},
      {"monitor", Answer<sessions::SessionMonitorResult>([&](auto& r) {
         sessions::RunSessionMonitor(r, root, store_, session, true, sink.Make("monitor"));
       })},
      {"rollback", Answer<sessions::SessionStageResult>([&](auto& r) {
         sessions::RunSessionRollback(r, root, store_, {session}, true, sink.Make("rollback"));
       })},
      {"close", Answer<sessions::SessionCloseResult>([&](auto& r) {
         sessions::RunSessionClose(r, root, store_, {session, false}, true, sink.Make("close"));
       })},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    const base::Status status = stage.run();
    EXPECT_EQ(base::AnswerCode(status), stage.code) << status.message();
    EXPECT_FALSE(vfs_.wal_unsynced());
  }
}

}  // namespace
}  // namespace vorn_policy::testing
