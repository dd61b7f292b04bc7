/*
 * Tests the ownership store: empty results for unknown ids, plan order of a session's policies,
 * and joined owner rows ordered by session age. It also covers duplicate and absent-pair writes,
 * owners of a missing session, an unparseable stored stage goal and an insert rejected by a
 * trigger. Session rows come from AddSession, whose fixed stage goal and offset updated_at give
 * the joined-row checks known values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "store_fixture.h"

namespace vorn_policy::store {
namespace {

using testing::StoreTest;

class OwnersTest : public StoreTest {
 protected:
  // updated_at is created_at plus 7, so a session created at 100 is expected back with 107, and
  // every session has the stage goal kApplied.
  void AddSession(const std::string& id, std::int64_t created_at, SessionState state = SessionState::kOpen) {
    SessionRow row;
    row.session_id = id;
    row.state = state;
    row.stage_goal = SessionStatus::kApplied;
    row.selector_summary_json = "{}";
    row.created_at = created_at;
    row.updated_at = created_at + 7;
    ASSERT_TRUE(store_.InsertSession(row).ok());
  }
};

std::vector<std::string> SessionIds(const std::vector<PolicyOwnerRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.session_id);
  return ids;
}

// Unknown ids give a count of 0 and empty lists, not an error.
TEST_F(OwnersTest, NothingOwnedGivesZeroAndEmptyLists) {
  auto count = store_.CountPolicyOwners("p");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
  auto sessions = store_.ListPolicySessionIds("p");
  ASSERT_TRUE(sessions.ok());
  EXPECT_TRUE(sessions->empty());
  auto owners = store_.ListPolicyOwners("p");
  ASSERT_TRUE(owners.ok());
  EXPECT_TRUE(owners->empty());
  auto policies = store_.ListSessionPolicyIds("s");
  ASSERT_TRUE(policies.ok());
  EXPECT_TRUE(policies->empty());
}

TEST_F(OwnersTest, SessionPoliciesComeInPlanOrderTiesByPolicyId) {
  // Owners are inserted out of plan order so the listing's sort is what puts them in order; a and
  // b share index 1 to exercise the tie-break.
  ASSERT_TRUE(store_.InsertPolicyOwner("c", "s1", 2, 1).ok());
  ASSERT_TRUE(store_.InsertPolicyOwner("z", "s1", 0, 1).ok());
  ASSERT_TRUE(store_.InsertPolicyOwner("b", "s1", 1, 1).ok());
  ASSERT_TRUE(store_.InsertPolicyOwner("a", "s1", 1, 1).ok());
  ASSERT_TRUE(store_.InsertPolicyOwner("x", "s2", 0, 1).ok());
  auto listed = store_.ListSessionPolicyIds("s1");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<std::string>{"z", "a", "b", "c"}));
}

TEST_F(OwnersTest, OwnersJoinTheirSessionsOldestFirstTiesBySessionId) {
  // s-b and s-a share created_at 100, so their tie is broken by session id, and s-new at 300 comes
  // last. The owner of "other" checks that another policy's row is filtered out.
  AddSession("s-new", 300);
  AddSession("s-b", 100, SessionState::kClosed);
  AddSession("s-a", 100);
  for (const char* s : {"s-new", "s-b", "s-a"}) ASSERT_TRUE(store_.InsertPolicyOwner("p", s, 0, 42).ok());
  ASSERT_TRUE(store_.InsertPolicyOwner("other", "s-a", 0, 1).ok());

  auto owners = store_.ListPolicyOwners("p");
  ASSERT_TRUE(owners.ok()) << owners.status().message();
  EXPECT_EQ(SessionIds(*owners), (std::vector<std::string>{"s-a", "s-b", "s-new"}));
  // Index 1 is s-b, which shows that a closed session is still joined and reported.
  const PolicyOwnerRow& closed = (*owners)[1];
  EXPECT_EQ(closed.policy_id, "p");
  EXPECT_EQ(closed.session_state, SessionState::kClosed);
  EXPECT_EQ(closed.session_stage_goal, SessionStatus::kApplied);
  EXPECT_EQ(closed.created_at, 42);
  EXPECT_EQ(closed.session_created_at, 100);
  EXPECT_EQ(closed.session_updated_at, 107);

  EXPECT_EQ(store_.CountPolicyOwners("p").value(), 3);
  // ListPolicySessionIds sorts by session id only; here that order matches the joined list.
  EXPECT_EQ(store_.ListPolicySessionIds("p").value(), (std::vector<std::string>{"s-a", "s-b", "s-new"}));
}

TEST_F(OwnersTest, DuplicateOwnershipFailsAndDeletingNothingSucceeds) {
  ASSERT_TRUE(store_.InsertPolicyOwner("p", "s", 0, 1).ok());
  // The (policy_id, session_id) pair is unique even with a different order_index, and SQLite's
  // constraint text is passed through after "step: ".
  Status again = store_.InsertPolicyOwner("p", "s", 1, 2);
  EXPECT_EQ(again.code(), "SQLITE_STEP_FAILED");
  EXPECT_EQ(again.message(), "step: UNIQUE constraint failed: policy_owners.policy_id, policy_owners.session_id");

  // Deleting pairs that do not exist succeeds and leaves the existing row untouched.
  EXPECT_TRUE(store_.DeletePolicyOwner("p", "other").ok());
  EXPECT_TRUE(store_.DeletePolicyOwner("other", "s").ok());
  EXPECT_EQ(Cli("SELECT policy_id, session_id, order_index, created_at FROM policy_owners;"), "p|s|0|1\n");
  EXPECT_TRUE(store_.DeletePolicyOwner("p", "s").ok());
  EXPECT_EQ(Cli("SELECT COUNT(*) FROM policy_owners;"), "0\n");
}

TEST_F(OwnersTest, OwnerOfAMissingSessionFailsTheJoinedListOnly) {
  AddSession("s1", 1);
  ASSERT_TRUE(store_.InsertPolicyOwner("p", "s1", 0, 1).ok());
  // "gone" has no session row, so the join will drop this owner.
  ASSERT_TRUE(store_.InsertPolicyOwner("p", "gone", 1, 1).ok());
  auto owners = store_.ListPolicyOwners("p");
  EXPECT_FALSE(owners.ok());
  EXPECT_EQ(owners.status().code(), "INTERNAL_ERROR");
  EXPECT_EQ(owners.status().message(), "policy owner points to missing session: p");
  EXPECT_EQ(store_.CountPolicyOwners("p").value(), 2);
  // The count and the plain id list still see both owners; only the joined list fails.
  EXPECT_EQ(store_.ListPolicySessionIds("p").value(), (std::vector<std::string>{"gone", "s1"}));
}

TEST_F(OwnersTest, OwningSessionWithABadStoredNameFailsTheList) {
  // The raw insert bypasses the typed writer to store 'applied', which the stage-goal parser
  // rejects when the joined row is decoded.
  Exec("INSERT INTO sessions VALUES ('s1', 'OPEN', 'applied', '', '', '{}', NULL, NULL, 1, 1);");
  ASSERT_TRUE(store_.InsertPolicyOwner("p", "s1", 0, 1).ok());
  auto owners = store_.ListPolicyOwners("p");
  EXPECT_EQ(owners.status().code(), "INVALID_SESSION_STAGE_GOAL");
  EXPECT_EQ(owners.status().message(), "unknown session stage_goal: applied");
}

TEST_F(OwnersTest, InsertRejectedByATriggerIsAStepFailure) {
  // The aborting trigger surfaces as a step failure whose message is the RAISE text prefixed with
  // "step: ".
  Exec("CREATE TRIGGER no_owner BEFORE INSERT ON policy_owners BEGIN SELECT RAISE(ABORT, 'owners frozen'); END;");
  Status status = store_.InsertPolicyOwner("p", "s", 0, 1);
  EXPECT_EQ(status.code(), "SQLITE_STEP_FAILED");
  EXPECT_EQ(status.message(), "step: owners frozen");
}

}  // namespace
}  // namespace vorn_policy::store
