/*
 * Checks RunSessionStatus against a lifecycle fixture's store. A table of goal and state
 * combinations is compared with one-line descriptions and the five counters. Separate tests cover
 * the copied summary of a closed session, a session without policies, and the failure outcomes.
 * The table cases share one session, and each case rewrites the goal and all three policy states
 * before reading, so no case depends on the values left by the one before it.
 */
#include "sessions/session_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle_fixture.h"

namespace vorn_policy::sessions {
namespace {

using store::PolicyState;
using store::SessionStatus;

class SessionStatusTest : public testing::LifecycleFixture {
 protected:
  // Runs into a fresh result and returns it by value, so each case inspects its own answer.
  SessionStatusResult Status(const std::string& id) {
    SessionStatusResult r;
    RunSessionStatus(r, store_, id);
    return r;
  }

  // Formats an entry as id, state name, rank and relation, with " degraded" appended only when
  // flagged, for example "p3 MONITOR_VERIFY_FAILED 5 at_goal degraded".
  static std::string Describe(const SessionPolicyStatus& entry) {
    return entry.policy_id + " " + store::PolicyStateName(entry.state) + " " + std::to_string(entry.stage_rank) +
           " " + std::string(policy::GoalRelationName(entry.relation_to_goal)) + (entry.degraded ? " degraded" : "");
  }

  static std::vector<std::string> Describe(const SessionStatusResult& r) {
    std::vector<std::string> lines;
    for (const SessionPolicyStatus& entry : r.policies) lines.push_back(Describe(entry));
    return lines;
  }

  // An ASSERT inside a void helper only returns from the helper; the streamed SQL names the
  // statement that failed.
  void Exec(const char* sql) { ASSERT_TRUE(store::ExecSql(store_, sql).ok()) << sql; }

  // Reads the stored row, changes only its stage goal and writes it back, so the other session
  // fields stay as created.
  void SetGoal(const std::string& id, SessionStatus goal) {
    store::SessionRow row = Session(id);
    row.stage_goal = goal;
    ASSERT_TRUE(store_.UpdateSession(row).ok());
  }
};

TEST_F(SessionStatusTest, EachPolicyAgainstTheGoalInOwnerOrder) {
  struct Case {
    std::string name;
    SessionStatus goal;
    std::vector<PolicyState> states;  // p1, p2, p3
    std::vector<std::string> lines;
    std::vector<std::int64_t> counts;  // total, lagging, at_goal, ahead, degraded
  };
  // Counts are ordered total, lagging, at_goal, ahead, degraded. For the rollback case, the
  // VERIFIED goal has rank 4. p1 at rank 3 lags, p2 at 4 is at goal and p3 at 5 is ahead. p1 and
  // p3 are degraded, which gives {3,1,1,1,2}.
  const std::vector<Case> cases = {
      {"fresh session",
       SessionStatus::kCreated,
       {PolicyState::kCreated, PolicyState::kCreated, PolicyState::kCreated},
       {"p1 CREATED 0 at_goal", "p2 CREATED 0 at_goal", "p3 CREATED 0 at_goal"},
       {3, 0, 3, 0, 0}},
      {"a failed pre-check ranks with its stage",
       SessionStatus::kPreChecked,
       {PolicyState::kPreChecked, PolicyState::kPreCheckFailed, PolicyState::kCreated},
       {"p1 PRE_CHECKED 1 at_goal", "p2 PRE_CHECK_FAILED 1 at_goal", "p3 CREATED 0 lagging"},
       {3, 1, 2, 0, 0}},
      {"monitor goal: every monitor state is at goal, only the failure degraded",
       SessionStatus::kMonitoredCommitted,
       {PolicyState::kCommitted, PolicyState::kMonitoredApplied, PolicyState::kMonitorVerifyFailed},
       {"p1 COMMITTED 5 at_goal", "p2 MONITORED_APPLIED 5 at_goal", "p3 MONITOR_VERIFY_FAILED 5 at_goal degraded"},
       {3, 0, 3, 0, 1}},
      {"a failed rollback lags a verified session and is degraded",
       SessionStatus::kVerified,
       {PolicyState::kRollbackFailed, PolicyState::kVerified, PolicyState::kMonitorApplyFailed},
       {"p1 ROLLBACK_FAILED 3 lagging degraded", "p2 VERIFIED 4 at_goal", "p3 MONITOR_APPLY_FAILED 5 ahead degraded"},
       {3, 1, 1, 1, 2}},
      {"another owner took a policy further",
       SessionStatus::kCreated,
       {PolicyState::kBackedUp, PolicyState::kCreated, PolicyState::kCreated},
       {"p1 BACKED_UP 2 ahead", "p2 CREATED 0 at_goal", "p3 CREATED 0 at_goal"},
       {3, 0, 2, 1, 0}},
  };
  // The cases set states on p1, p2 and p3, so they expect this session to own exactly those three
  // in that order.
  const std::string id = NewSession("web");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGoal(id, c.goal);
    SetState("p1", c.states[0]);
    SetState("p2", c.states[1]);
    SetState("p3", c.states[2]);
    SessionStatusResult r = Status(id);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(r.status.message(), "session status: " + id);
    EXPECT_EQ(r.session_id, id);
    ASSERT_TRUE(r.session.has_value());
    EXPECT_EQ(r.session->stage_goal, c.goal);
    EXPECT_EQ(Describe(r), c.lines);
    // The five counters are compared as one vector, so a mismatch prints all of them together.
    EXPECT_EQ((std::vector<std::int64_t>{r.policies_total, r.lagging, r.at_goal, r.ahead, r.degraded}), c.counts);
  }
}

TEST_F(SessionStatusTest, SummaryCopiesTheRowAndClosedSessionsAreAnswered) {
  const std::string id = NewSession("solo");
  store::SessionRow row = Session(id);
  row.state = store::SessionState::kClosed;
  // Closing the session shows that a CLOSED session is still answered, and setting a cursor checks
  // that the optional field is copied.
  row.cursor_policy_id = "p1";
  ASSERT_TRUE(store_.UpdateSession(row).ok());
  SessionStatusResult r = Status(id);
  ASSERT_TRUE(r.status.ok());
  ASSERT_TRUE(r.session.has_value());
  EXPECT_EQ(r.session->session_id, id);
  EXPECT_EQ(r.session->state, store::SessionState::kClosed);
  EXPECT_EQ(r.session->target_id, row.target_id);
  EXPECT_EQ(r.session->profile_id, row.profile_id);
  EXPECT_EQ(r.session->selectors, row.selector_summary_json);
  EXPECT_EQ(r.session->cursor_policy_id, std::optional<std::string>("p1"));
  // The closed session's single policy is still listed and counted.
  EXPECT_EQ(r.policies_total, 1);
}

// With no owners the answer still succeeds, carrying a summary, an empty list and zero counters.
TEST_F(SessionStatusTest, SessionWithoutPolicies) {
  const std::string id = NewSession("none");
  SessionStatusResult r = Status(id);
  ASSERT_TRUE(r.status.ok());
  EXPECT_TRUE(r.session.has_value());
  EXPECT_TRUE(r.policies.empty());
  EXPECT_EQ(r.policies_total, 0);
}

TEST_F(SessionStatusTest, FailuresKeepOnlyTheRequestedId) {
  const std::string id = NewSession("web");
  struct Case {
    std::string name;
    std::string session_id;
    const char* sql;
    std::string code;
    std::string message;
  };
  // The cases run in order on one database. The third deletes p2's current row, and the fourth
  // drops policy_owners so the owner query cannot be prepared. The store failure's message is not
  // fixed, so its empty expected message skips that comparison.
  const std::vector<Case> cases = {
      {"unknown session", "nope", nullptr, "SESSION_NOT_FOUND", "session not found: nope"},
      // The id is matched whole: the part before a NUL names no session.
      {"id with a NUL", id + std::string(1, '\0') + "x", nullptr, "SESSION_NOT_FOUND",
       "session not found: " + id + std::string(1, '\0') + "x"},
      {"owner without a record", id, "DELETE FROM policies_current WHERE policy_id = 'p2';", "INTERNAL_ERROR",
       "owner points to missing policy runtime state: p2"},
      {"store failure", id, "DROP TABLE policy_owners;", "SQLITE_PREPARE_FAILED", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sql != nullptr) Exec(c.sql);
    SessionStatusResult r = Status(c.session_id);
    EXPECT_EQ(r.status.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.status.message(), c.message);
    }
    // Every failure keeps the requested id byte for byte, even the NUL-bearing one, and clears the
    // summary, the list and all counters.
    EXPECT_EQ(r.session_id, c.session_id);
    EXPECT_FALSE(r.session.has_value());
    EXPECT_TRUE(r.policies.empty());
    EXPECT_EQ((std::vector<std::int64_t>{r.policies_total, r.lagging, r.at_goal, r.ahead, r.degraded}),
              (std::vector<std::int64_t>{0, 0, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace vorn_policy::sessions
