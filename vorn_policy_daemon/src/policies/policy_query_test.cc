/*
 * Drives RunPolicyQuery end to end against a fixture store and a scripted resource tree. It checks
 * the answer filled in, the state and events left in the store, and which scripts ran in which
 * order. Each test sets a state with SetState, scripts exits and outputs through tree_, clears the
 * call log, runs Query and compares the result with the store. Cases are tables looped under
 * SCOPED_TRACE, so files, calls and event counts are reset or taken afresh before each case.
 */
#include "policies/policy_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "views_fixture.h"

namespace vorn_policy::policies {
namespace {

using base::DumpCompact;
using store::PolicyState;

// Opens a session for every test, so the verify events below are seen to carry no session id even
// though one exists.
class PolicyQueryTest : public testing::ViewsFixture {
 protected:
  PolicyQueryTest() { NewSession("qt"); }

  // Builds a fresh result on each call, against the fixture's tree root, as one request would.
  PolicyQueryResult Query(const std::string& id) {
    PolicyQueryResult r;
    RunPolicyQuery(r, tree_.root(), store_, id);
    return r;
  }

  // Returns -1 when the read fails or no record exists, so a missing record never matches an
  // expected time.
  std::int64_t UpdatedAt(const std::string& policy_id) {
    base::Result<std::optional<store::PolicyCurrentRow>> row = store_.GetPolicyCurrent(policy_id);
    return row.ok() && row->has_value() ? (*row)->updated_at : -1;
  }
};

// What the verify before a query does in each state. The payload is the
// whole stored event text; empty where no verify runs and nothing is
// recorded. The query script runs in every case.
TEST_F(PolicyQueryTest, VerifyBeforeTheQueryByState) {
  struct Case {
    PolicyState state;
    int verify_exit;
    PolicyState after;
    std::string verify_status;
    std::string payload;
  };
  // Builds the exact stored event text with members in the order the verify step writes them.
  // on_success and on_failure are passed as raw JSON, either a quoted state name or null, while
  // the other strings get their quotes here.
  auto payload = [](std::string before, std::string on_success, std::string on_failure, std::string acceptance,
                    bool peek, std::string verify, std::string outcome) {
    return "{\"before_state\":\"" + before + "\",\"next_state_on_success\":" + on_success +
           ",\"next_state_on_failure\":" + on_failure + ",\"acceptance\":\"" + acceptance +
           "\",\"peek_only\":" + (peek ? "true" : "false") + ",\"verify_result\":\"" + verify +
           "\",\"outcome\":\"" + outcome + "\"}";
  };
  const std::string verified = "\"VERIFIED\"", verify_failed = "\"VERIFY_FAILED\"";
  // For PRE_CHECKED, BACKED_UP, APPLY_FAILED and ROLLBACK_FAILED no verify runs, so their exit
  // code is never read and no event is expected.
  const std::vector<Case> cases = {
      {PolicyState::kPreChecked, 1, PolicyState::kPreChecked, "not_run", ""},
      {PolicyState::kBackedUp, 1, PolicyState::kBackedUp, "not_run", ""},
      {PolicyState::kApplyFailed, 1, PolicyState::kApplyFailed, "not_run", ""},
      {PolicyState::kRollbackFailed, 1, PolicyState::kRollbackFailed, "not_run", ""},
      {PolicyState::kApplied, 0, PolicyState::kVerified, "pass",
       payload("APPLIED", verified, verify_failed, "accepted", false, "pass", "ok")},
      {PolicyState::kApplied, 1, PolicyState::kVerifyFailed, "fail",
       payload("APPLIED", verified, verify_failed, "accepted", false, "fail", "failed")},
      // 2 cannot decide: shown as unknown, stored as a failure.
      {PolicyState::kApplied, 2, PolicyState::kVerifyFailed, "unknown",
       payload("APPLIED", verified, verify_failed, "accepted", false, "unknown", "failed")},
      {PolicyState::kVerifyFailed, 1, PolicyState::kVerifyFailed, "fail",
       payload("VERIFY_FAILED", verified, verify_failed, "accepted", false, "fail", "failed")},
      // Verified, committed and monitored policies are re-checked and keep
      // their state whatever the script says.
      {PolicyState::kVerified, 1, PolicyState::kVerified, "fail",
       payload("VERIFIED", "null", "null", "accepted_noop", false, "fail", "failed")},
      {PolicyState::kCommitted, 1, PolicyState::kCommitted, "fail",
       payload("COMMITTED", "null", "null", "accepted", true, "fail", "failed")},
      {PolicyState::kMonitoredCommitted, 0, PolicyState::kMonitoredCommitted, "pass",
       payload("MONITORED_COMMITTED", "null", "null", "accepted", true, "pass", "ok")},
      {PolicyState::kMonitoredApplied, 0, PolicyState::kMonitoredCommitted, "pass",
       payload("MONITORED_APPLIED", "\"MONITORED_COMMITTED\"", "\"MONITOR_VERIFY_FAILED\"", "accepted", false, "pass",
               "ok")},
      // A query's verify may take a policy out of the monitor states.
      {PolicyState::kMonitorVerifyFailed, 0, PolicyState::kVerified, "pass",
       payload("MONITOR_VERIFY_FAILED", verified, verify_failed, "accepted", false, "pass", "ok")},
      {PolicyState::kMonitorApplyFailed, 1, PolicyState::kVerifyFailed, "fail",
       payload("MONITOR_APPLY_FAILED", verified, verify_failed, "accepted", false, "fail", "failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(store::PolicyStateName(c.state) + " exit " + std::to_string(c.verify_exit));
    SetState("q1", c.state);
    // The call log is cleared so only this query's scripts are compared.
    tree_.SetExit("q1", "verify", c.verify_exit);
    tree_.ClearCalls();
    // Counted before the query, so events from earlier cases don't count toward the one new event.
    const std::size_t events_before = Events("q1").size();

    PolicyQueryResult r = Query("q1");
    ASSERT_TRUE(r.status.ok()) << r.status.code() << ": " << r.status.message();
    EXPECT_EQ(r.status.message(), "policy query: q1");
    EXPECT_EQ(r.state, c.after);
    EXPECT_EQ(policy::VerifyResultName(r.verify_status), c.verify_status);
    EXPECT_EQ(State("q1"), c.after);
    // A state that stays is not written again.
    if (c.after == c.state) {
      // An updated_at still at 1 shows the record was not rewritten.
      EXPECT_EQ(UpdatedAt("q1"), 1);
    }
    EXPECT_EQ(r.current.kind, QueryValueKind::kKnown);

    std::vector<store::EventRow> events = Events("q1");
    if (c.payload.empty()) {
      EXPECT_EQ(events.size(), events_before);
      EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"q1 query"}));
      continue;
    }
    EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"q1 verify", "q1 query"}));
    ASSERT_EQ(events.size(), events_before + 1);
    const store::EventRow& event = events.back();
    EXPECT_EQ(event.kind, "policies.query.verify");
    EXPECT_EQ(event.payload_json, c.payload);
    EXPECT_EQ(event.subject_type, "policy");
    EXPECT_EQ(event.subject_id, "q1");
    EXPECT_EQ(event.source_type, "policy");
    EXPECT_EQ(event.source_id, "q1");
    // The event is tied to the policy alone, with no session, although the fixture opened one.
    EXPECT_EQ(event.session_id, std::nullopt);
    EXPECT_EQ(event.policy_id, std::optional<std::string>("q1"));
  }
}

// How the query script's run and output are judged, for a policy that was
// not verified (PRE_CHECKED).
TEST_F(PolicyQueryTest, QueryScriptRunAndOutput) {
  // These are 33 nested arrays, one level past the depth of 32 named in the expected message.
  std::string deep(33, '[');
  deep += std::string(33, ']');
  struct Case {
    std::string name;
    int exit;
    std::string output;  // "-" for no output file, "" for the default one
    std::string code;
    std::string message;  // prefix
    std::string current;  // kind, then the value or the current's message
  };
  // A supplied output is reduced to canonical form with object members sorted at every depth. Any
  // nonzero exit fails the query, 2 included, though 2 counts as undecided for a verify.
  // 18446744073709551615, the largest uint64, cannot be held as int64, so the output is refused.
  const std::vector<Case> cases = {
      {"default output", 0, "", "", "policy query: q1", "known {\"policy\":\"q1\"}"},
      {"members sorted at every depth", 0, "{\"b\":1,\"a\":{\"d\":[{\"z\":1,\"y\":2}],\"c\":3}}", "",
       "policy query: q1", "known {\"a\":{\"c\":3,\"d\":[{\"y\":2,\"z\":1}]},\"b\":1}"},
      {"a bare null is a value", 0, "null", "", "policy query: q1", "known null"},
      {"exit 3", 3, "", "QUERY_SCRIPT_FAILED", "query script failed: q1", "error query script failed"},
      {"exit 2 is no success either", 2, "", "QUERY_SCRIPT_FAILED", "query script failed: q1",
       "error query script failed"},
      {"no output file", 0, "-", "QUERY_OUTPUT_INVALID", "missing output json file",
       "error missing output json file"},
      {"broken output", 0, "{\"a\":", "QUERY_OUTPUT_INVALID", "invalid json: ", "error invalid json: "},
      {"output nested too deep", 0, deep, "QUERY_OUTPUT_INVALID", "invalid json: nesting depth exceeds 32",
       "error invalid json: nesting depth exceeds 32"},
      {"integer beyond int64", 0, "{\"n\":18446744073709551615}", "QUERY_OUTPUT_INVALID",
       "uint64 out of int64 range", "error uint64 out of int64 range"},
  };
  // PRE_CHECKED rules out the verify, so only the query script runs.
  SetState("q1", PolicyState::kPreChecked);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.SetExit("q1", "query", c.exit);
    // Both files are removed first so an output or skip marker written by an earlier case does not
    // carry over.
    std::filesystem::remove(tree_.control() / "q1" / "query.out");
    std::filesystem::remove(tree_.control() / "q1" / "query.skip");
    if (c.output == "-") {
      tree_.SkipQueryOutput("q1");
    } else if (!c.output.empty()) {
      tree_.SetQueryOutput("q1", c.output);
    }
    // Taken before the query, so queried_at, read just before the script starts, must be at least
    // this.
    const std::int64_t before = base::NowUnixSeconds();
    PolicyQueryResult r = Query("q1");
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(r.status.message().substr(0, c.message.size()), c.message);
    const PolicyQueryCurrent& current = r.current;
    // A known value is compared by its compact dump, anything else by its message. Both are
    // compared as prefixes, since parser messages carry detail after their fixed start.
    const std::string shown = current.kind == QueryValueKind::kKnown ? DumpCompact(current.value) : current.message;
    const std::string expected_shown = c.current.substr(c.current.find(' ') + 1);
    EXPECT_EQ(std::string(QueryValueKindName(current.kind)), c.current.substr(0, c.current.find(' ')));
    EXPECT_EQ(shown.substr(0, expected_shown.size()), expected_shown);
    if (current.kind == QueryValueKind::kKnown) {
      EXPECT_TRUE(current.message.empty());
    } else {
      EXPECT_TRUE(current.value.is_null());
    }
    ASSERT_TRUE(current.queried_at.has_value());
    EXPECT_GE(*current.queried_at, before);
    // The exit code is set for error outcomes too, because the run returned a result.
    EXPECT_EQ(current.exit_code, std::optional<std::int32_t>(c.exit));
    EXPECT_EQ(current.stdout_truncated, std::optional<bool>(false));
    EXPECT_EQ(current.stderr_truncated, std::optional<bool>(false));
    // The rest of the answer is the same whatever the script did.
    EXPECT_EQ(r.state, PolicyState::kPreChecked);
    EXPECT_TRUE(r.query_supported);
    EXPECT_EQ(r.verify_status, policy::VerifyResult::kNotRun);
    // The desired parameters come from the store, not the script, so they match in every case.
    EXPECT_EQ(DumpCompact(r.desired), "{\"level\":1,\"mode\":\"strict\"}");
  }
}

// The resource lacks a query capability, yet the verify still moves APPLIED to VERIFIED; the query
// script never starts, so no time or exit code is set.
TEST_F(PolicyQueryTest, PolicyWithoutQueryCapabilityIsVerifiedButNotQueried) {
  SetState("n1", PolicyState::kApplied);
  tree_.ClearCalls();
  PolicyQueryResult r = Query("n1");
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.status.message(), "policy query: n1");
  EXPECT_FALSE(r.query_supported);
  EXPECT_EQ(r.state, PolicyState::kVerified);
  EXPECT_EQ(r.verify_status, policy::VerifyResult::kPass);
  EXPECT_EQ(r.current.kind, QueryValueKind::kUnknown);
  EXPECT_EQ(r.current.message, "policy does not support query");
  EXPECT_FALSE(r.current.queried_at.has_value());
  EXPECT_FALSE(r.current.exit_code.has_value());
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"n1 verify"}));
}

// Failures before the query script, each with what the query had learnt.
TEST_F(PolicyQueryTest, FailuresBeforeTheQueryScript) {
  // This record has no matching resource in the tree; its signature and desired text only fill
  // required fields.
  store::PolicyCurrentRow gone;
  gone.policy_id = "gone";
  gone.desired_signature = std::string(64, '0');
  gone.desired_canonical_json = "{}";
  gone.state = PolicyState::kApplied;
  ASSERT_TRUE(store_.InsertPolicyCurrent(gone).ok());

  struct Case {
    std::string name;
    std::string policy_id;
    PolicyState state;
    std::string desired_text;  // stored desired text; empty keeps it
    bool broken_tree;
    std::string code;
    std::string message;  // prefix
    std::string shown_state;
    std::string desired;
    std::string verify_status;
  };
  const std::string stored = "{\"level\":1,\"mode\":\"strict\"}";
  // The three-byte id ending in NUL matches no record. Only the exact text null reads as a null
  // desired; with a leading blank it is refused. -0 is read from the stored text before the tree
  // fails and is kept as -0.0.
  const std::vector<Case> cases = {
      {"unknown id", "zz", PolicyState::kApplied, "", false, "POLICY_NOT_FOUND", "policy not found: zz", "-", "null",
       "unknown"},
      {"id with a NUL", std::string("q1\0", 3), PolicyState::kApplied, "", false, "POLICY_NOT_FOUND",
       "policy not found: q1", "-", "null", "unknown"},
      {"stored desired does not parse", "q1", PolicyState::kApplied, "{", false, "INTERNAL_ERROR",
       "stored desired json is invalid", "APPLIED", "null", "unknown"},
      {"stored desired reads as null only around blanks", "q1", PolicyState::kPreChecked, " null", false,
       "INTERNAL_ERROR", "stored desired json is invalid", "PRE_CHECKED", "null", "not_run"},
      {"stored -0 keeps its sign", "q1", PolicyState::kPreChecked, "{\"r\":-0}", true, "RESOURCE_CHECK_FAILED", "",
       "PRE_CHECKED", "{\"r\":-0.0}", "not_run"},
      {"broken tree before a verify", "q1", PolicyState::kPreChecked, "", true, "RESOURCE_CHECK_FAILED",
       "", "PRE_CHECKED", stored, "not_run"},
      {"broken tree where a verify would run", "q1", PolicyState::kApplied, "", true, "RESOURCE_CHECK_FAILED", "",
       "APPLIED", stored, "unknown"},
      {"broken tree after a failed rollback", "q1", PolicyState::kRollbackFailed, "", true, "RESOURCE_CHECK_FAILED",
       "", "ROLLBACK_FAILED", stored, "unknown"},
      {"policy no longer in the tree", "gone", PolicyState::kApplied, "", false, "POLICY_RESOURCE_NOT_FOUND",
       "policy resource not found: gone", "APPLIED", "{}", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetState("q1", c.state);
    // The desired text is rewritten every case, so a broken value from one case is replaced by the
    // stored text in the next.
    Exec("UPDATE policies_current SET desired_canonical_json = '" +
         (c.desired_text.empty() ? stored : c.desired_text) + "' WHERE policy_id = 'q1';");
    // Removing the broken file first leaves the tree loadable unless this case breaks it again.
    std::filesystem::remove(tree_.root() / "targets" / "broken.toml");
    if (c.broken_tree) BreakTree();
    tree_.ClearCalls();
    // Events are counted for q1 even when another id is queried, showing that no step recorded
    // anything.
    const std::size_t events = Events("q1").size();

    PolicyQueryResult r = Query(c.policy_id);
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(r.status.message().substr(0, c.message.size()), c.message);
    EXPECT_EQ(r.policy_id, c.policy_id);
    EXPECT_EQ(r.state.has_value() ? store::PolicyStateName(*r.state) : "-", c.shown_state);
    EXPECT_EQ(DumpCompact(r.desired), c.desired);
    // PRE_CHECKED shows not_run because a verify is ruled out before the tree is needed. APPLIED
    // and ROLLBACK_FAILED stay unknown when the tree fails first, although ROLLBACK_FAILED shows
    // not_run with a loadable tree.
    EXPECT_EQ(policy::VerifyResultName(r.verify_status), c.verify_status);
    // Every failure here comes before the policy's resource was found.
    EXPECT_FALSE(r.query_supported);
    EXPECT_EQ(r.current.kind, QueryValueKind::kUnknown);
    EXPECT_EQ(r.current.message, "query did not run");
    EXPECT_TRUE(tree_.Calls().empty());
    EXPECT_EQ(Events("q1").size(), events);
  }
}

// A stored null is a valid desired value and the query succeeds. The null desired field alone does
// not tell this apart from an unread one; only the status does.
TEST_F(PolicyQueryTest, StoredNullDesiredIsAValue) {
  SetState("q1", PolicyState::kPreChecked);
  Exec("UPDATE policies_current SET desired_canonical_json = 'null' WHERE policy_id = 'q1';");
  PolicyQueryResult r = Query("q1");
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_TRUE(r.desired.is_null());
}

// The verify's event cannot be written: the query ends there, showing the
// state read at its start although the new state was already stored.
TEST_F(PolicyQueryTest, FailedVerifyStepEndsTheQuery) {
  // The trigger refuses only the query verify's event, so the state write made before it stands.
  SetState("q1", PolicyState::kApplied);
  Exec("CREATE TRIGGER refuse_query_verify BEFORE INSERT ON events WHEN NEW.kind = 'policies.query.verify' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  tree_.ClearCalls();
  PolicyQueryResult r = Query("q1");
  EXPECT_EQ(r.status.code(), "SQLITE_STEP_FAILED");
  EXPECT_EQ(r.state, PolicyState::kApplied);
  EXPECT_EQ(State("q1"), PolicyState::kVerified);
  EXPECT_EQ(r.verify_status, policy::VerifyResult::kUnknown);
  // The resource was found before the verify, so query_supported is already true when the query
  // ends.
  EXPECT_TRUE(r.query_supported);
  EXPECT_EQ(r.current.message, "query did not run");
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"q1 verify"}));
}

}  // namespace
}  // namespace vorn_policy::policies
