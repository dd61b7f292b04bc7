#pragma once

// Test-only fixture shared by the stage, rollback and close tests: a tree
// with policies p1..p3 (p3 cannot be monitored), target "web" binding
// p1, p2, p3 in that order and target "solo" binding p1 alone, a store, and
// helpers that create sessions and drive them through the stages.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sessions/session_create.h"
#include "sessions/session_stages.h"
#include "session_tree_fixture.h"
#include "store/store.h"

namespace vorn_policy::testing {

class LifecycleFixture : public ::testing::Test {
 protected:
  LifecycleFixture() : tree_(dir_.path()), store_(OpenTestStore(dir_ / "db.sqlite")) {
    tree_.AddPolicy({"p1", true});
    tree_.AddPolicy({"p2", true});
    tree_.AddPolicy({"p3", false});
    tree_.AddProfile("main", {{"p1", ""}, {"p2", "level = 2"}, {"p3", ""}});
    tree_.AddProfile("one", {{"p1", ""}});
    tree_.AddProfile("two", {{"p1", ""}, {"p2", "level = 2"}});
    tree_.AddProfile("empty", {});
    tree_.AddTarget("web", {"main"});
    tree_.AddTarget("solo", {"one"});
    tree_.AddTarget("pair", {"two"});
    tree_.AddTarget("none", {"empty"});
  }

  std::string NewSession(const std::string& target) {
    sessions::SessionCreateOptions options;
    options.target_id = target;
    sessions::SessionCreateResult result;
    sessions::RunSessionCreate(result, tree_.root(), store_, options);
    EXPECT_TRUE(result.status.ok()) << result.status.code() << ": " << result.status.message();
    return result.session_id;
  }

  // Runs the stages in order until the session's status is `goal`.
  void DriveTo(const std::string& session_id, store::SessionStatus goal) {
    CollectingEmitter sink;
    while (true) {
      store::SessionRow row = Session(session_id);
      if (static_cast<int>(row.stage_goal) >= static_cast<int>(goal)) return;
      switch (row.stage_goal) {
        case store::SessionStatus::kCreated: {
          sessions::SessionStageResult r;
          sessions::RunSessionPreCheck(r, tree_.root(), store_, session_id, sink.Make("pre_check"));
          ASSERT_TRUE(r.status.ok()) << r.status.message();
          break;
        }
        case store::SessionStatus::kPreChecked: {
          sessions::SessionStageResult r;
          sessions::RunSessionBackup(r, tree_.root(), store_, session_id, sink.Make("backup"));
          ASSERT_TRUE(r.status.ok()) << r.status.message();
          break;
        }
        case store::SessionStatus::kBackedUp: {
          sessions::SessionStageResult r;
          sessions::RunSessionApply(r, tree_.root(), store_, session_id, sink.Make("apply"));
          ASSERT_TRUE(r.status.ok()) << r.status.message();
          break;
        }
        case store::SessionStatus::kApplied: {
          sessions::SessionVerifyResult r;
          sessions::RunSessionVerify(r, tree_.root(), store_, session_id, sink.Make("verify"));
          ASSERT_TRUE(r.status.ok()) << r.status.message();
          break;
        }
        case store::SessionStatus::kVerified: {
          sessions::SessionCommitResult r;
          sessions::RunSessionCommit(r, tree_.root(), store_, session_id, sink.Make("commit"));
          ASSERT_TRUE(r.status.ok()) << r.status.message();
          break;
        }
        case store::SessionStatus::kCommitted: {
          sessions::SessionMonitorResult r;
          sessions::RunSessionMonitor(r, tree_.root(), store_, session_id, true, sink.Make("monitor"));
          ASSERT_TRUE(r.status.ok()) << r.status.message();
          break;
        }
        default:
          return;
      }
    }
  }

  // A "pair" session driven to applied that shares p1 with a "solo" session
  // whose status says pre-checked: letting go of p1 reconciles it down to
  // the solo's goal. Returns the pair's id.
  std::string AppliedPairSharingWithPreCheckedSolo() {
    const std::string pair = NewSession("pair");
    const std::string solo = NewSession("solo");
    DriveTo(pair, store::SessionStatus::kApplied);
    store::SessionRow solo_row = Session(solo);
    solo_row.stage_goal = store::SessionStatus::kPreChecked;
    EXPECT_TRUE(store_.UpdateSession(solo_row).ok());
    return pair;
  }

  // Forgets every session, policy, backup and event: a fresh store for the
  // next case of a table.
  void ClearStore() {
    ASSERT_TRUE(store::ExecSql(store_, "DELETE FROM policy_owners; DELETE FROM sessions; DELETE FROM backups; "
                                       "DELETE FROM policies_current; DELETE FROM events;")
                    .ok());
  }

  store::SessionRow Session(const std::string& session_id) {
    base::Result<std::optional<store::SessionRow>> row = store_.GetSession(session_id);
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? **row : store::SessionRow{};
  }

  std::optional<store::PolicyState> State(const std::string& policy_id) {
    base::Result<std::optional<store::PolicyCurrentRow>> row = store_.GetPolicyCurrent(policy_id);
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !row->has_value()) return std::nullopt;
    return (*row)->state;
  }

  void SetState(const std::string& policy_id, store::PolicyState state) {
    ASSERT_TRUE(store_.UpdatePolicyState(policy_id, state, 1).ok());
  }

  // The policy's newest event.
  store::EventRow LastEvent(const std::string& policy_id) {
    base::Result<std::vector<store::EventRow>> events = store_.ListPolicyEvents(policy_id, 1, std::nullopt);
    EXPECT_TRUE(events.ok() && !events->empty());
    return events.ok() && !events->empty() ? (*events)[0] : store::EventRow{};
  }

  std::int64_t Count(const std::string& sql) {
    base::Result<store::Statement> stmt = store_.Prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.status().message();
    if (!stmt.ok()) return -1;
    base::Result<bool> row = stmt->Step();
    return row.ok() && *row ? stmt->ColumnInt64(0) : -1;
  }

  TempDir dir_;
  SessionTree tree_;
  store::Store store_;
};

}  // namespace vorn_policy::testing
