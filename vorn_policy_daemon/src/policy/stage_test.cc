/*
 * Checks the stage tables, the gate for every stage and status pair, the exact rejection messages,
 * and how execution order is built against a real store. The ExecutionOrderTest fixture opens a
 * database under a temporary directory, creates its schema and fills a catalog with policies a, b
 * and c. Each test then inserts owner rows before it calls BuildSessionExecutionOrder.
 */
#include "policy/stage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vorn_policy::policy {
namespace {

using store::SessionStatus;

// Stage names use hyphens and action names use underscores, so stage 0 must give both "pre-check"
// and "pre_check".
TEST(StageTest, NamesAndActions) {
  const std::vector<std::string> names = {"pre-check", "backup", "apply", "verify", "commit", "monitor"};
  const std::vector<std::string> actions = {"pre_check", "backup", "apply", "verify", "commit", "monitor"};
  for (int i = 0; i < kSessionStageCount; ++i) {
    const auto stage = static_cast<SessionStage>(i);
    EXPECT_EQ(SessionStageName(stage), names[i]);
    EXPECT_EQ(PolicyActionName(SessionStageAction(stage)), actions[i]);
    EXPECT_EQ(static_cast<int>(SessionStageRequiredStatus(stage)), i);
  }
}

TEST(StageTest, GatePassesOnlyRightAfterThePreviousStage) {
  for (int stage = 0; stage < kSessionStageCount; ++stage) {
    // Status runs over all seven values, 0 to 6, so each stage is also tested against
    // MONITORED_COMMITTED, which no stage accepts.
    for (int status = 0; status <= 6; ++status) {
      const base::Status s = CheckStageGate(static_cast<SessionStatus>(status), static_cast<SessionStage>(stage));
      if (stage == status) {
        EXPECT_TRUE(s.ok()) << stage << " " << status;
      } else {
        EXPECT_EQ(s.code(), "SESSION_STAGE_REJECTED") << stage << " " << status;
      }
    }
  }
}

TEST(StageTest, GateRejectionMessages) {
  struct Case {
    SessionStatus status;
    SessionStage stage;
    const char* message;
  };
  // The next action depends on the status, not on the stage. That is why COMMITTED with apply
  // still offers monitor.
  const Case cases[] = {
      {SessionStatus::kCreated, SessionStage::kBackup,
       "cannot run backup when session status is CREATED; expected status is PRE_CHECKED; next action is "
       "pre-check"},
      {SessionStatus::kPreChecked, SessionStage::kPreCheck,
       "cannot run pre-check when session status is PRE_CHECKED; expected status is CREATED; next action is "
       "backup"},
      {SessionStatus::kMonitoredCommitted, SessionStage::kMonitor,
       "cannot run monitor when session status is MONITORED_COMMITTED; expected status is COMMITTED; next action "
       "is no further lifecycle action"},
      {SessionStatus::kApplied, SessionStage::kCommit,
       "cannot run commit when session status is APPLIED; expected status is VERIFIED; next action is verify"},
      {SessionStatus::kCommitted, SessionStage::kApply,
       "cannot run apply when session status is COMMITTED; expected status is BACKED_UP; next action is monitor"},
  };
  for (const Case& c : cases) {
    const base::Status s = CheckStageGate(c.status, c.stage);
    EXPECT_EQ(s.code(), "SESSION_STAGE_REJECTED");
    EXPECT_EQ(s.message(), c.message);
  }
}

class ExecutionOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // InitSchema must succeed before any owner row can be inserted. The StoreFailureIsPassedOn
    // test depends on a database that skips it.
    auto opened = store::Store::Open((dir_ / "state.db").string());
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    store_ = std::move(*opened);
    ASSERT_TRUE(store_.InitSchema().ok());
    for (const char* id : {"a", "b", "c"}) {
      resources::Policy policy;
      policy.policy_id = id;
      // Catalog policies carry only an id, because the builder checks only whether the id is
      // present.
      catalog_.policies.emplace(id, policy);
    }
  }

  std::vector<std::string> Ids(const resources::Profile& profile) {
    std::vector<std::string> ids;
    for (const auto& p : profile.policies) ids.push_back(p.policy_id);
    return ids;
  }

  testing::TempDir dir_;
  store::Store store_;
  resources::Catalog catalog_;
};

TEST_F(ExecutionOrderTest, OrderIndexThenPolicyId) {
  // Rows are inserted out of order. b and a tie at order index 1, so policy id puts a before b,
  // and c at index 2 comes last. The sess_other row for c must not appear.
  ASSERT_TRUE(store_.InsertPolicyOwner("c", "sess_1", 2, 100).ok());
  ASSERT_TRUE(store_.InsertPolicyOwner("b", "sess_1", 1, 100).ok());
  ASSERT_TRUE(store_.InsertPolicyOwner("a", "sess_1", 1, 100).ok());
  ASSERT_TRUE(store_.InsertPolicyOwner("c", "sess_other", 0, 100).ok());
  auto order = BuildSessionExecutionOrder(catalog_, store_, "sess_1");
  ASSERT_TRUE(order.ok()) << order.status().message();
  EXPECT_EQ(Ids(*order), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(order->profile_id, "sess_1");
  EXPECT_EQ(order->name, "sess_1");
  EXPECT_EQ(order->description, "session execution order");
  // Each entry's params should equal an empty JSON object, because the builder sets only policy
  // ids.
  for (const auto& p : order->policies) EXPECT_EQ(p.params, base::Json::object());
}

TEST_F(ExecutionOrderTest, EmptySessionIsFine) {
  // A session with no owner rows gives an ok, empty profile, not an error.
  auto order = BuildSessionExecutionOrder(catalog_, store_, "sess_none");
  ASSERT_TRUE(order.ok());
  EXPECT_TRUE(order->policies.empty());
}

TEST_F(ExecutionOrderTest, FirstMissingPolicyIsReported) {
  ASSERT_TRUE(store_.InsertPolicyOwner("a", "sess_1", 0, 100).ok());
  // zz (index 1) comes before yy (index 2) in execution order. So zz is reported even though yy
  // sorts first by id.
  ASSERT_TRUE(store_.InsertPolicyOwner("zz", "sess_1", 1, 100).ok());
  ASSERT_TRUE(store_.InsertPolicyOwner("yy", "sess_1", 2, 100).ok());
  ASSERT_TRUE(store_.InsertPolicyOwner("b", "sess_1", 3, 100).ok());
  auto order = BuildSessionExecutionOrder(catalog_, store_, "sess_1");
  EXPECT_FALSE(order.ok());
  EXPECT_FALSE(order.ok());
  EXPECT_EQ(order.status().code(), "MISSING_REFERENCE");
  EXPECT_EQ(order.status().message(), "owner references missing policy_id: zz");
}

TEST_F(ExecutionOrderTest, StoreFailureIsPassedOn) {
  // A database without the schema: the owner query cannot be prepared.
  auto bare = store::Store::Open((dir_ / "bare.db").string());
  ASSERT_TRUE(bare.ok());
  auto order = BuildSessionExecutionOrder(catalog_, *bare, "sess_1");
  EXPECT_FALSE(order.ok());
  EXPECT_EQ(order.status().code(), "SQLITE_PREPARE_FAILED");
}

}  // namespace
}  // namespace vorn_policy::policy
