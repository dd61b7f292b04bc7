/*
 * Checks the owner queries against real stores. Each table case opens its own database, inserts
 * sessions and their owner rows for policy pol, then asks all three store-taking questions for one
 * session. Further tests check the store order and the dropping of closed sessions. Others check
 * that a second query sees a deleted owner and that a store read error reaches every query
 * unchanged.
 */
#include "policy/owners.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vorn_policy::policy {
namespace {

using store::SessionState;
using store::SessionStatus;

// One session row plus its owner row. created_at sets the session's timestamps and the owner
// row's, and so decides the store order.
struct Owner {
  const char* session_id;
  SessionState state;
  SessionStatus goal;
  std::int64_t created_at;
};

// Expected answers per case: sole_deepest for IsSoleDeepestOwner, deepest_other for
// DeepestOtherOwnerGoal (empty when no other active owner exists) and after_release for
// GoalAfterRelease.
struct Case {
  const char* name;
  std::vector<Owner> owners;
  const char* session_id;
  bool sole_deepest;
  std::optional<SessionStatus> deepest_other;
  SessionStatus after_release;
};

class OwnersTest : public ::testing::Test {
 protected:
  // A fresh database per case, so the cases cannot see each other's rows.
  store::Store OpenStore(const std::string& name) {
    auto opened = store::Store::Open((dir_ / (name + ".db")).string());
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    store::Store s = std::move(*opened);
    EXPECT_TRUE(s.InitSchema().ok());
    // Durability is not under test; skipping the syncs keeps the cases quick.
    EXPECT_TRUE(store::ExecSql(s, "PRAGMA synchronous=OFF;").ok());
    return s;
  }

  // Every owner joins policy pol. The target, profile and selector fields are fixed JSON text that
  // no query here reads.
  static void AddOwner(store::Store& s, const Owner& o) {
    store::SessionRow row;
    row.session_id = o.session_id;
    row.state = o.state;
    row.stage_goal = o.goal;
    row.target_id = "[\"t\"]";
    row.profile_id = "[\"p\"]";
    row.selector_summary_json = "{}";
    row.created_at = o.created_at;
    row.updated_at = o.created_at;
    ASSERT_TRUE(s.InsertSession(row).ok());
    ASSERT_TRUE(s.InsertPolicyOwner("pol", o.session_id, 0, o.created_at).ok());
  }

  testing::TempDir dir_;
};

TEST_F(OwnersTest, Queries) {
  const auto OPEN = SessionState::kOpen;
  const auto COMMITTED = SessionState::kCommitted;
  const auto CLOSED = SessionState::kClosed;
  // In "other owners all at CREATED", s2 still counts as another active owner, so deepest_other is
  // CREATED, yet s1 is sole deepest. In "given session closed", s1's own row is dropped, so s1 is
  // not sole deepest despite the highest goal.
  const std::vector<Case> cases = {
      {"only owner", {{"s1", OPEN, SessionStatus::kApplied, 10}}, "s1", true, std::nullopt, SessionStatus::kCreated},
      {"no owners", {}, "s1", false, std::nullopt, SessionStatus::kCreated},
      {"tie at the same goal",
       {{"s1", OPEN, SessionStatus::kApplied, 10}, {"s2", OPEN, SessionStatus::kApplied, 11}},
       "s1",
       false,
       SessionStatus::kApplied,
       SessionStatus::kApplied},
      {"tie seen from the later owner",
       {{"s1", OPEN, SessionStatus::kApplied, 10}, {"s2", OPEN, SessionStatus::kApplied, 11}},
       "s2",
       false,
       SessionStatus::kApplied,
       SessionStatus::kApplied},
      {"deeper than the other",
       {{"s1", OPEN, SessionStatus::kVerified, 10}, {"s2", OPEN, SessionStatus::kApplied, 11}},
       "s1",
       true,
       SessionStatus::kApplied,
       SessionStatus::kApplied},
      {"shallower than the other",
       {{"s1", OPEN, SessionStatus::kApplied, 10}, {"s2", COMMITTED, SessionStatus::kVerified, 11}},
       "s1",
       false,
       SessionStatus::kVerified,
       SessionStatus::kVerified},
      {"given session closed",
       {{"s1", CLOSED, SessionStatus::kMonitoredCommitted, 10}, {"s2", OPEN, SessionStatus::kApplied, 11}},
       "s1",
       false,
       SessionStatus::kApplied,
       SessionStatus::kApplied},
      {"closed other owner ignored",
       {{"s1", OPEN, SessionStatus::kBackedUp, 10}, {"s2", CLOSED, SessionStatus::kCommitted, 11}},
       "s1",
       true,
       std::nullopt,
       SessionStatus::kCreated},
      {"not an owner at all", {{"s2", OPEN, SessionStatus::kBackedUp, 11}}, "s1", false, SessionStatus::kBackedUp,
       SessionStatus::kBackedUp},
      {"other owners all at CREATED",
       {{"s1", OPEN, SessionStatus::kPreChecked, 10}, {"s2", OPEN, SessionStatus::kCreated, 11}},
       "s1",
       true,
       SessionStatus::kCreated,
       SessionStatus::kCreated},
      {"deepest of several others",
       {{"s1", OPEN, SessionStatus::kMonitoredCommitted, 10},
        {"s2", OPEN, SessionStatus::kBackedUp, 11},
        {"s3", OPEN, SessionStatus::kCommitted, 12},
        {"s4", OPEN, SessionStatus::kApplied, 13}},
       "s1",
       true,
       SessionStatus::kCommitted,
       SessionStatus::kCommitted},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case keeps earlier cases' owners out of the answers.
    store::Store s = OpenStore("case" + std::to_string(n++));
    for (const Owner& o : c.owners) AddOwner(s, o);

    auto sole = IsSoleDeepestOwner(s, "pol", c.session_id);
    ASSERT_TRUE(sole.ok()) << sole.status().message();
    EXPECT_EQ(*sole, c.sole_deepest);
    auto deepest = DeepestOtherOwnerGoal(s, "pol", c.session_id);
    ASSERT_TRUE(deepest.ok());
    EXPECT_EQ(*deepest, c.deepest_other);
    auto after = GoalAfterRelease(s, "pol", c.session_id);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, c.after_release);
  }
}

TEST_F(OwnersTest, ActiveOwnersKeepStoreOrderAndDropClosed) {
  store::Store s = OpenStore("active");
  AddOwner(s, {"s_b", SessionState::kOpen, SessionStatus::kApplied, 20});
  AddOwner(s, {"s_a", SessionState::kCommitted, SessionStatus::kCommitted, 20});
  AddOwner(s, {"s_c", SessionState::kClosed, SessionStatus::kVerified, 5});
  AddOwner(s, {"s_d", SessionState::kOpen, SessionStatus::kCreated, 1});
  auto active = ListActiveOwners(s, "pol");
  ASSERT_TRUE(active.ok());
  std::vector<std::string> ids;
  for (const auto& row : *active) ids.push_back(row.session_id);
  // Order is by created_at, then session id. s_d at 1 comes first, then s_a before s_b at 20. The
  // closed s_c at 5 is left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"s_d", "s_a", "s_b"}));
}

TEST_F(OwnersTest, SecondQuerySeesDeletedOwner) {
  store::Store s = OpenStore("delete");
  AddOwner(s, {"s1", SessionState::kOpen, SessionStatus::kVerified, 10});
  AddOwner(s, {"s2", SessionState::kOpen, SessionStatus::kVerified, 11});
  // Both owners sit at the same goal, so neither is sole deepest.
  EXPECT_FALSE(IsSoleDeepestOwner(s, "pol", "s1").value());
  ASSERT_TRUE(s.DeletePolicyOwner("pol", "s2").ok());
  // The second call reads the store anew. With s2's row gone, s1 is the only owner at its goal.
  EXPECT_TRUE(IsSoleDeepestOwner(s, "pol", "s1").value());
}

TEST_F(OwnersTest, StoreFailureIsPassedOn) {
  store::Store s = OpenStore("missing");
  AddOwner(s, {"s1", SessionState::kOpen, SessionStatus::kVerified, 10});
  // An owner row whose session row is gone.
  ASSERT_TRUE(s.InsertPolicyOwner("pol", "s_gone", 1, 10).ok());
  // Reading the owners directly fails. That status is the reference each query must return.
  auto expected = s.ListPolicyOwners("pol");
  ASSERT_FALSE(expected.ok());

  auto active = ListActiveOwners(s, "pol");
  auto sole = IsSoleDeepestOwner(s, "pol", "s1");
  auto deepest = DeepestOtherOwnerGoal(s, "pol", "s1");
  auto after = GoalAfterRelease(s, "pol", "s1");
  EXPECT_FALSE(active.ok());
  EXPECT_FALSE(sole.ok());
  EXPECT_FALSE(deepest.ok());
  EXPECT_FALSE(after.ok());
  EXPECT_FALSE(sole.ok());
  // Code and message must match exactly, which shows every query returns the store's status as it
  // came rather than wrapping it.
  for (const base::Status& st : {active.status(), sole.status(), deepest.status(), after.status()}) {
    EXPECT_EQ(st.code(), expected.status().code());
    EXPECT_EQ(st.message(), expected.status().message());
  }
}

}  // namespace
}  // namespace vorn_policy::policy
