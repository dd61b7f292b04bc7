/*
 * Tests the policy Store methods on a StoreTest fixture database. Results are checked both through
 * the Store API and through raw SQL run with Cli and Exec. Exec also plants rows and triggers that
 * the Store itself would not write, to show how reads and writes handle them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "store_fixture.h"

namespace vorn_policy::store {
namespace {

using testing::StoreTest;

using store::PolicyState;

// The fixed JSON and the timestamps 100 and 101 are what later expectations, such as created_at
// 100, trace back to.
PolicyCurrentRow MakePolicy(std::string id, PolicyState state, std::string signature = "sig-1") {
  PolicyCurrentRow row;
  row.policy_id = std::move(id);
  row.desired_signature = std::move(signature);
  row.desired_canonical_json = "{\"a\":1}";
  row.state = state;
  row.created_at = 100;
  row.updated_at = 101;
  return row;
}

std::vector<std::string> Ids(const std::vector<PolicyCurrentRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.policy_id);
  return ids;
}

using PolicyRecordsTest = StoreTest;

TEST_F(PolicyRecordsTest, InsertedRowReadsBackFieldForField) {
  // A 64-character signature and the extremes of the timestamp range check that values come back
  // unchanged.
  PolicyCurrentRow row = MakePolicy("p1", PolicyState::kVerifyFailed, std::string(64, 'f'));
  row.created_at = -5;
  row.updated_at = INT64_MAX;
  ASSERT_TRUE(store_.InsertPolicyCurrent(row).ok());
  auto got = store_.GetPolicyCurrent("p1");
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_TRUE(got->has_value());
  const PolicyCurrentRow& r = **got;
  EXPECT_EQ(r.policy_id, "p1");
  EXPECT_EQ(r.desired_signature, std::string(64, 'f'));
  EXPECT_EQ(r.desired_canonical_json, "{\"a\":1}");
  EXPECT_EQ(r.state, PolicyState::kVerifyFailed);
  EXPECT_EQ(r.created_at, -5);
  EXPECT_EQ(r.updated_at, INT64_MAX);
  // The state column holds the state's name as text.
  EXPECT_EQ(Cli("SELECT state FROM policies_current;"), "VERIFY_FAILED\n");
}

TEST_F(PolicyRecordsTest, MissingPolicyIsAnEmptyReadButANotFoundWrite) {
  auto got = store_.GetPolicyCurrent("ghost");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());

  // All three writes go through RunWriteOnPolicy, so each gives the same code and appends the id
  // to the message.
  const Status writes[] = {
      store_.UpdatePolicyState("ghost", PolicyState::kApplied, 5),
      store_.UpdatePolicyDesired("ghost", "s", "{}", 5),
      store_.DeletePolicyCurrent("ghost"),
  };
  for (const Status& status : writes) {
    EXPECT_EQ(status.code(), "POLICY_NOT_FOUND");
    EXPECT_EQ(status.message(), "policy not found: ghost");
  }
}

TEST_F(PolicyRecordsTest, DuplicateInsertFailsAtTheStepAndKeepsTheFirstRow) {
  ASSERT_TRUE(store_.InsertPolicyCurrent(MakePolicy("p1", PolicyState::kCreated)).ok());
  // The second insert differs in state and signature, to show that neither value overwrote the
  // first row.
  Status again = store_.InsertPolicyCurrent(MakePolicy("p1", PolicyState::kApplied, "other"));
  EXPECT_EQ(again.code(), "SQLITE_STEP_FAILED");
  EXPECT_EQ(again.message(), "step: UNIQUE constraint failed: policies_current.policy_id");
  EXPECT_EQ(Cli("SELECT state, desired_signature FROM policies_current;"), "CREATED|sig-1\n");
}

TEST_F(PolicyRecordsTest, UpdatesChangeOnlyTheirColumns) {
  ASSERT_TRUE(store_.InsertPolicyCurrent(MakePolicy("p1", PolicyState::kCreated)).ok());
  ASSERT_TRUE(store_.UpdatePolicyState("p1", PolicyState::kApplied, 200).ok());
  // Writing the state the row already holds still finds the row.
  ASSERT_TRUE(store_.UpdatePolicyState("p1", PolicyState::kApplied, 200).ok());
  ASSERT_TRUE(store_.UpdatePolicyDesired("p1", "sig-2", "{\"a\":2}", 300).ok());
  // created_at keeps 100 from MakePolicy; updated_at is 300, from the last update; the state is
  // APPLIED from the state update.
  EXPECT_EQ(Cli("SELECT * FROM policies_current;"), "p1|sig-2|{\"a\":2}|APPLIED|100|300\n");
  ASSERT_TRUE(store_.DeletePolicyCurrent("p1").ok());
  EXPECT_EQ(Cli("SELECT COUNT(*) FROM policies_current;"), "0\n");
}

TEST_F(PolicyRecordsTest, CompareAndSetChangesOnlyOnAnExactMatch) {
  ASSERT_TRUE(store_.InsertPolicyCurrent(MakePolicy("p1", PolicyState::kMonitoredCommitted, "sig-1")).ok());
  struct Case {
    const char* name;
    const char* policy_id;
    PolicyState expected;
    const char* signature;
    bool changed;
  };
  // The cases run in order against one row. The exact match moves it to MONITOR_VERIFY_FAILED, so
  // the identical call after it no longer matches the expected state.
  const Case cases[] = {
      {"old signature", "p1", PolicyState::kMonitoredCommitted, "sig-0", false},
      {"other state", "p1", PolicyState::kCommitted, "sig-1", false},
      {"missing policy", "ghost", PolicyState::kMonitoredCommitted, "sig-1", false},
      {"exact match", "p1", PolicyState::kMonitoredCommitted, "sig-1", true},
      {"state already moved on", "p1", PolicyState::kMonitoredCommitted, "sig-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> result =
        store_.CompareAndSetPolicyState(c.policy_id, c.expected, PolicyState::kMonitorVerifyFailed, c.signature, 500);
    ASSERT_TRUE(result.ok()) << result.status().message();
    EXPECT_EQ(*result, c.changed);
  }
  // updated_at is 500 only because one case changed the row.
  EXPECT_EQ(Cli("SELECT state, updated_at FROM policies_current;"), "MONITOR_VERIFY_FAILED|500\n");
}

TEST_F(PolicyRecordsTest, MonitoredListHoldsExactlyThreeStatesByPolicyId) {
  // Only b, a and d hold one of the three listed states. c, B and e stay out, and the result is
  // sorted by id as a, b, d.
  const std::pair<const char*, PolicyState> rows[] = {
      {"b", PolicyState::kMonitoredApplied},   {"a", PolicyState::kMonitoredCommitted},
      {"c", PolicyState::kMonitorApplyFailed}, {"d", PolicyState::kMonitorVerifyFailed},
      {"B", PolicyState::kCommitted},            {"e", PolicyState::kRollbackFailed},
  };
  for (const auto& [id, state] : rows) ASSERT_TRUE(store_.InsertPolicyCurrent(MakePolicy(id, state)).ok());
  // Not an exact name: never selected.
  Exec("INSERT INTO policies_current VALUES ('A', 's', '{}', 'monitored_committed', 1, 1);");
  auto listed = store_.ListMonitoredPolicies();
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  EXPECT_EQ(Ids(*listed), (std::vector<std::string>{"a", "b", "d"}));
  // The third entry is d, the one stored as MONITOR_VERIFY_FAILED.
  EXPECT_EQ((*listed)[2].state, PolicyState::kMonitorVerifyFailed);
}

TEST_F(PolicyRecordsTest, StoredStateThatIsNotAnExactNameFailsTheRead) {
  // Lowercase state text, written around the Store, is not accepted by ParsePolicyState.
  Exec("INSERT INTO policies_current VALUES ('p1', 's', '{}', 'committed', 1, 1);");
  auto got = store_.GetPolicyCurrent("p1");
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), "INVALID_STATE");
  EXPECT_EQ(got.status().message(), "unknown policy state: committed");
}

TEST_F(PolicyRecordsTest, WriteFailureFromATriggerIsReturnedAsAStepFailure) {
  ASSERT_TRUE(store_.InsertPolicyCurrent(MakePolicy("p1", PolicyState::kCreated)).ok());
  // The trigger aborts every UPDATE on the table, including the compare-and-set.
  Exec("CREATE TRIGGER frozen BEFORE UPDATE ON policies_current BEGIN SELECT RAISE(ABORT, 'policy frozen'); END;");
  Status update = store_.UpdatePolicyState("p1", PolicyState::kApplied, 9);
  EXPECT_EQ(update.code(), "SQLITE_STEP_FAILED");
  EXPECT_EQ(update.message(), "step: policy frozen");
  // A step failure makes the compare-and-set fail, rather than return false.
  Result<bool> cas = store_.CompareAndSetPolicyState("p1", PolicyState::kCreated, PolicyState::kApplied, "sig-1", 9);
  EXPECT_FALSE(cas.ok());
  EXPECT_EQ(cas.status().message(), "step: policy frozen");
  EXPECT_EQ(Cli("SELECT state FROM policies_current;"), "CREATED\n");
}

TEST_F(PolicyRecordsTest, BackupsKeepOneRowPerPolicy) {
  auto none = store_.GetBackupJson("p1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Reading or deleting a backup that was never written is not an error.
  EXPECT_TRUE(store_.DeleteBackup("p1").ok());

  ASSERT_TRUE(store_.UpsertBackup("p1", "{\"v\":1}", 10).ok());
  // The second upsert replaces both the JSON and created_at, so p1 ends with v 2 and time 20.
  ASSERT_TRUE(store_.UpsertBackup("p1", "{\"v\":2}", 20).ok());
  // An empty backup is stored and read back as an empty string.
  ASSERT_TRUE(store_.UpsertBackup("p2", "", 30).ok());
  EXPECT_EQ(Cli("SELECT policy_id, backup_json, created_at FROM backups ORDER BY policy_id;"),
            "p1|{\"v\":2}|20\np2||30\n");
  auto got = store_.GetBackupJson("p1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value_or("<none>"), "{\"v\":2}");
  auto empty = store_.GetBackupJson("p2");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->value_or("<none>"), "");

  ASSERT_TRUE(store_.DeleteBackup("p1").ok());
  EXPECT_FALSE(store_.GetBackupJson("p1")->has_value());
}

TEST_F(PolicyRecordsTest, ArchiveRowsStoreUnliveAndNullWhenNoSessionsAreGiven) {
  // nullopt becomes NULL while an empty string stays empty text. archive_id counts 1, 2, 3, and p1
  // is archived twice.
  ASSERT_TRUE(store_.InsertPolicyArchive("p1", "sig", "{}", "closed", 40, std::nullopt).ok());
  ASSERT_TRUE(store_.InsertPolicyArchive("p1", "sig", "{}", "closed", 41, "[\"s1\"]").ok());
  ASSERT_TRUE(store_.InsertPolicyArchive("p2", "sig", "{}", "closed", 42, "").ok());
  EXPECT_EQ(Cli("SELECT archive_id, policy_id, end_state, end_reason, ended_at, "
                "coalesce(related_session_ids, '<NULL>') FROM policies_archive ORDER BY archive_id;"),
            "1|p1|UNLIVE|closed|40|<NULL>\n"
            "2|p1|UNLIVE|closed|41|[\"s1\"]\n"
            "3|p2|UNLIVE|closed|42|\n");
}

}  // namespace
}  // namespace vorn_policy::store
