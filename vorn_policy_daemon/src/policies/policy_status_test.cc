/*
 * Checks RunPolicyStatus against the lifecycle fixture's store. It covers the fields and owner
 * list returned, an answer given from the store even with a broken resource tree, and failures
 * that leave only the requested id and the status.
 */
#include "policies/policy_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle_fixture.h"

namespace vorn_policy::policies {
namespace {

using store::PolicyState;

class PolicyStatusTest : public testing::LifecycleFixture {
 protected:
  PolicyStatusResult Status(const std::string& id) {
    PolicyStatusResult r;
    RunPolicyStatus(r, store_, id);
    return r;
  }
};

// Owners come back sorted by session id, not by the order the sessions were opened, so the
// expectation is sorted too. ROLLBACK_FAILED ranks 3 and counts as degraded.
TEST_F(PolicyStatusTest, RecordAndOwnersInSessionIdOrder) {
  const std::string first = NewSession("solo");
  const std::string second = NewSession("web");
  SetState("p1", PolicyState::kRollbackFailed);
  PolicyStatusResult r = Status("p1");
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.status.message(), "policy status: p1");
  ASSERT_TRUE(r.policy.has_value());
  EXPECT_EQ(r.policy->policy_id, "p1");
  EXPECT_EQ(r.policy->state, PolicyState::kRollbackFailed);
  EXPECT_EQ(r.policy->stage_rank, 3);
  EXPECT_TRUE(r.policy->degraded);
  EXPECT_EQ(r.policy->desired_signature.size(), 64u);
  EXPECT_EQ(r.policy->updated_at, 1);
  ASSERT_TRUE(r.owners.has_value());
  std::vector<std::string> ascending = {first, second};
  std::sort(ascending.begin(), ascending.end());
  EXPECT_EQ(r.owners->sessions, ascending);
  EXPECT_EQ(r.owners->count, 2u);
}

// The store alone answers: a tree that no longer loads changes nothing.
TEST_F(PolicyStatusTest, AnsweredWithABrokenTreeAndWithoutOwners) {
  NewSession("solo");
  testing::WriteFile(tree_.root() / "targets" / "broken.toml", "not toml [");
  // With the owner rows deleted the policy still answers, with an empty list and a count of 0.
  ASSERT_TRUE(store::ExecSql(store_, "DELETE FROM policy_owners;").ok());
  SetState("p1", PolicyState::kMonitoredCommitted);
  PolicyStatusResult r = Status("p1");
  ASSERT_TRUE(r.status.ok());
  // MONITORED_COMMITTED ranks 5 and is not degraded.
  EXPECT_EQ(r.policy->stage_rank, 5);
  EXPECT_FALSE(r.policy->degraded);
  ASSERT_TRUE(r.owners.has_value());
  EXPECT_TRUE(r.owners->sessions.empty());
  EXPECT_EQ(r.owners->count, 0u);
}

TEST_F(PolicyStatusTest, FailuresKeepOnlyTheRequestedId) {
  NewSession("solo");
  struct Case {
    std::string name;
    std::string policy_id;
    const char* sql;
    std::string code;
    std::string message;
  };
  // The NUL id's message is compared in full, NUL included. Dropping the owner table makes the
  // list fail at prepare after the record was read, and that message is not checked.
  const std::vector<Case> cases = {
      {"unknown policy", "p9", nullptr, "POLICY_NOT_FOUND", "policy not found: p9"},
      {"id with a NUL", std::string("p1\0", 3), nullptr, "POLICY_NOT_FOUND",
       "policy not found: " + std::string("p1\0", 3)},
      // The record was read, then the owner list failed: neither is shown.
      {"owner list fails", "p1", "DROP TABLE policy_owners;", "SQLITE_PREPARE_FAILED", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sql != nullptr) {
      ASSERT_TRUE(store::ExecSql(store_, c.sql).ok());
    }
    PolicyStatusResult r = Status(c.policy_id);
    EXPECT_EQ(r.status.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.status.message(), c.message);
    }
    EXPECT_EQ(r.policy_id, c.policy_id);
    EXPECT_FALSE(r.policy.has_value());
    EXPECT_FALSE(r.owners.has_value());
  }
}

}  // namespace
}  // namespace vorn_policy::policies
