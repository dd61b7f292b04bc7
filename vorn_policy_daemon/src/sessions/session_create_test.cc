/*
 * Tests session creation against a fixture tree on disk and a test store. The fixture defines
 * policies p1 to p3 and three profiles, and targets that use two profiles, one profile twice, or
 * an empty profile. Each case runs RunSessionCreate through a JSON-built options object or calls
 * the exported helpers directly, then checks the answer and the table row counts. Together the
 * cases cover binding order and merging, the plan signature, what execute writes, conflicts, the
 * confirmation ladder, rollback on a failed write, resource issues and session id format.
 */
#include "sessions/session_create.h"

#include <gtest/gtest.h>

#include <regex>

#include "resources/canonical_json.h"
#include "store/store.h"
#include "session_tree_fixture.h"

namespace vorn_policy::sessions {
namespace {

using base::DumpCompact;
using base::Json;
using testing::ProfileEntry;
using testing::SessionTree;

// Returns -1 when the statement cannot be prepared, so a count check fails visibly instead of
// passing on a default value. The query must yield one row whose first column is the count.
std::int64_t CountRows(store::Store& store, const std::string& sql) {
  base::Result<store::Statement> stmt = store.Prepare(sql);
  EXPECT_TRUE(stmt.ok()) << stmt.status().message();
  if (!stmt.ok()) return -1;
  base::Result<bool> row = stmt->Step();
  EXPECT_TRUE(row.ok() && *row);
  return stmt->ColumnInt64(0);
}

class SessionCreateTest : public ::testing::Test {
 protected:
  SessionCreateTest() : tree_(dir_.path()), store_(testing::OpenTestStore(dir_ / "db.sqlite")) {
    for (const char* id : {"p1", "p2", "p3"}) tree_.AddPolicy({id, true});
    // p1 has empty params in base and level = 7 in extra, so "web" folds it to {level:7}. p2 is
    // set only in base, and p3 has no params.
    tree_.AddProfile("base", {{"p2", "level = 5\nmode = \"lax\""}, {"p1", ""}});
    tree_.AddProfile("extra", {{"p3", ""}, {"p1", "level = 7"}});
    tree_.AddProfile("empty", {});
    tree_.AddTarget("web", {"base", "extra"});
    // "twice" lists base two times, so each policy in it is merged with an identical overlay.
    tree_.AddTarget("twice", {"base", "base"});
    tree_.AddTarget("none", {"empty"});
  }

  resources::Catalog Load() {
    resources::LoadResourcesResult loaded = resources::LoadResources(tree_.root());
    EXPECT_TRUE(loaded.clean()) << resources::FormatIssues(loaded);
    return *loaded.catalog;
  }

  // `json` is request data the request reader accepts.
  SessionCreateResult Create(const std::string& json) {
    const Json data = Json::parse(json);
    SessionCreateOptions options;
    options.target_id = data.at("target_id").get<std::string>();
    options.mode = data.value("mode", "execute");
    options.confirmed = data.value("confirmed", false);
    options.confirmed_plan_signature = data.value("confirmed_plan_signature", "");
    SessionCreateResult result;
    RunSessionCreate(result, tree_.root(), store_, options);
    return result;
  }

  // A stored row for `policy_id` with other parameters, standing in `state`.
  void StoreForeignRow(const std::string& policy_id, store::PolicyState state) {
    store::PolicyCurrentRow row;
    row.policy_id = policy_id;
    // These parameters differ from anything the profiles resolve to. The signature is the
    // Sha256Hex of the canonical text, which is how desired signatures compare, so this row always
    // differs from the request.
    row.desired_canonical_json = "{\"level\":99,\"mode\":\"strict\"}";
    row.desired_signature = resources::Sha256Hex(row.desired_canonical_json);
    row.state = state;
    ASSERT_TRUE(store_.InsertPolicyCurrent(row).ok());
  }

  vorn_policy::testing::TempDir dir_;
  SessionTree tree_;
  store::Store store_;
};

TEST_F(SessionCreateTest, BindingsFoldInOrderOfFirstAppearance) {
  resources::Catalog catalog = Load();
  base::Result<std::vector<BindingOverlay>> web = ResolveSessionBindings(catalog, "web");
  ASSERT_TRUE(web.ok()) << web.status().message();
  ASSERT_EQ(web->size(), 3u);
  EXPECT_EQ((*web)[0].policy_id, "p2");
  EXPECT_EQ((*web)[1].policy_id, "p1");
  EXPECT_EQ((*web)[2].policy_id, "p3");
  // The later profile wins key by key.
  EXPECT_EQ(DumpCompact((*web)[1].params), "{\"level\":7}");
  EXPECT_EQ(DumpCompact((*web)[0].params), "{\"level\":5,\"mode\":\"lax\"}");

  base::Result<std::vector<BindingOverlay>> twice = ResolveSessionBindings(catalog, "twice");
  ASSERT_TRUE(twice.ok());
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_EQ(DumpCompact((*twice)[0].params), "{\"level\":5,\"mode\":\"lax\"}");

  base::Result<std::vector<BindingOverlay>> none = ResolveSessionBindings(catalog, "none");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  base::Result<std::vector<BindingDesired>> none_desired = ComputeBindingDesired(catalog, *none);
  ASSERT_TRUE(none_desired.ok());
  EXPECT_TRUE(none_desired->empty());

  base::Result<std::vector<BindingOverlay>> unknown = ResolveSessionBindings(catalog, " ");
  EXPECT_EQ(unknown.status().code(), "MISSING_REFERENCE");
  EXPECT_EQ(unknown.status().message(), "unknown target_id:  ");

  base::Result<std::vector<BindingDesired>> desired = ComputeBindingDesired(catalog, *web);
  ASSERT_TRUE(desired.ok()) << desired.status().message();
  // p1's desired JSON gains mode "strict", which neither profile sets for p1, so
  // ResolveDesiredParams adds keys beyond the folded overlay.
  EXPECT_EQ((*desired)[1].desired_canonical_json, "{\"level\":7,\"mode\":\"strict\"}");
  EXPECT_EQ((*desired)[1].desired_signature, resources::Sha256Hex("{\"level\":7,\"mode\":\"strict\"}"));
}

TEST_F(SessionCreateTest, SchemaBreakDropsEveryBinding) {
  resources::Catalog catalog = Load();
  // p1 resolves cleanly, but p2's bad level fails the call, so no result is returned for p1
  // either.
  std::vector<BindingOverlay> bindings = {{"p1", Json::object()}, {"p2", Json::parse("{\"level\":\"x\"}")}};
  base::Result<std::vector<BindingDesired>> desired = ComputeBindingDesired(catalog, bindings);
  EXPECT_FALSE(desired.ok());
  EXPECT_EQ(desired.status().code(), "SCHEMA_VALIDATE_FAILED");
  EXPECT_FALSE(desired.ok());
  bindings = {{"zz", Json::object()}};
  EXPECT_EQ(ComputeBindingDesired(catalog, bindings).status().message(), "unknown policy_id: zz");
}

TEST_F(SessionCreateTest, PlanWritesNothingAndSignsTheCompactPlan) {
  SessionCreateResult plan = Create("{\"target_id\":\"web\",\"mode\":\"plan\"}");
  ASSERT_TRUE(plan.status.ok()) << plan.status.message();
  EXPECT_EQ(base::AnswerCode(plan.status), "OK");
  EXPECT_EQ(plan.status.message(), "session create plan generated");
  EXPECT_EQ(plan.session_id, "");
  EXPECT_EQ(plan.policy_ids, (std::vector<std::string>{"p2", "p1", "p3"}));
  EXPECT_EQ(plan.profile_ids, (std::vector<std::string>{"base", "extra"}));
  EXPECT_FALSE(plan.requires_confirmation);
  ASSERT_TRUE(std::regex_match(plan.plan_signature, std::regex("[0-9a-f]{64}")));

  // The plan document is rebuilt here by hand. With no stored rows every binding is new and
  // unadjusted, so adjusted is false for all of them.
  Json document = Json::object();
  document["target_id"] = "web";
  document["policies"] = Json::array();
  for (const SessionBindingSummary& binding : plan.bindings) {
    EXPECT_TRUE(binding.created_new);
    Json item = Json::object();
    item["policy_id"] = binding.policy_id;
    item["desired_signature"] = binding.desired_signature;
    item["adjusted"] = false;
    document["policies"].push_back(item);
  }
  EXPECT_EQ(plan.plan_signature, resources::Sha256Hex(DumpCompact(document)));

  EXPECT_EQ(CountRows(store_, "SELECT COUNT(1) FROM sessions"), 0);
  EXPECT_EQ(CountRows(store_, "SELECT COUNT(1) FROM policies_current"), 0);
  EXPECT_EQ(CountRows(store_, "SELECT COUNT(1) FROM events"), 0);

  // Nothing changed: the same signature again.
  EXPECT_EQ(Create("{\"target_id\":\"web\",\"mode\":\"plan\"}").plan_signature, plan.plan_signature);
}

TEST_F(SessionCreateTest, ExecuteWritesSessionPoliciesOwnersAndOneEvent) {
  SessionCreateResult created = Create("{\"target_id\":\"web\"}");
  ASSERT_TRUE(created.status.ok()) << created.status.message();
  ASSERT_TRUE(std::regex_match(created.session_id, std::regex("sess_[0-9a-f]{32}")));
  EXPECT_EQ(created.status.message(), "session created: " + created.session_id);
  EXPECT_EQ(created.bindings.size(), 3u);

  base::Result<std::optional<store::SessionRow>> row = store_.GetSession(created.session_id);
  ASSERT_TRUE(row.ok() && row->has_value());
  const store::SessionRow& session = **row;
  EXPECT_EQ(session.state, store::SessionState::kOpen);
  EXPECT_EQ(session.stage_goal, store::SessionStatus::kCreated);
  EXPECT_EQ(session.target_id, "[\"web\"]");
  EXPECT_EQ(session.profile_id, "[\"base\",\"extra\"]");
  EXPECT_EQ(session.selector_summary_json,
            "{\"target_ids\":[\"web\"],\"profile_ids\":[\"base\",\"extra\"],\"policy_ids\":[]}");
  EXPECT_FALSE(session.cursor_policy_id.has_value());
  EXPECT_EQ(session.created_at, session.updated_at);

  base::Result<std::vector<std::string>> owned = store_.ListSessionPolicyIds(created.session_id);
  EXPECT_EQ(*owned, (std::vector<std::string>{"p2", "p1", "p3"}));
  // p3 is third in the order p2, p1, p3, so its owner index is 2.
  EXPECT_EQ(CountRows(store_, "SELECT COUNT(1) FROM policy_owners WHERE policy_id='p3' AND order_index=2"), 1);
  base::Result<std::optional<store::PolicyCurrentRow>> p1 = store_.GetPolicyCurrent("p1");
  ASSERT_TRUE(p1->has_value());
  EXPECT_EQ((*p1)->state, store::PolicyState::kCreated);
  EXPECT_EQ((*p1)->desired_canonical_json, "{\"level\":7,\"mode\":\"strict\"}");

  base::Result<std::vector<store::EventRow>> events = store_.ListSessionEvents(created.session_id, -1, std::nullopt);
  ASSERT_EQ(events->size(), 1u);
  const store::EventRow& event = (*events)[0];
  EXPECT_EQ(event.kind, "sessions.create");
  EXPECT_EQ(event.subject_type, "session");
  EXPECT_EQ(event.subject_id, created.session_id);
  EXPECT_FALSE(event.policy_id.has_value());
  EXPECT_EQ(event.payload_json,
            "{\"target_ids\":[\"web\"],\"profile_ids\":[\"base\",\"extra\"],\"bindings_count\":3,\"adjusted_count\":0}");

  // A second session shares the rows as they are: only owner rows are added.
  SessionCreateResult second = Create("{\"target_id\":\"web\",\"confirmed_plan_signature\":\"" +
                                      created.plan_signature + "\"}");
  ASSERT_TRUE(second.status.ok()) << second.status.message();
  for (const SessionBindingSummary& binding : second.bindings) EXPECT_FALSE(binding.created_new);
  EXPECT_EQ(CountRows(store_, "SELECT COUNT(1) FROM policies_current"), 3);
  // Six owner rows are the three of each session, while the three policy rows are shared.
  EXPECT_EQ(CountRows(store_, "SELECT COUNT(1) FROM policy_owners"), 6);
}

TEST_F(SessionCreateTest, EmptyTargetCreatesSessionWithoutOwners) {
  SessionCreateResult created = Create("{\"target_id\":\"none\"}");
  ASSERT_TRUE(created.status.ok()) << created.status.message();
  // An empty target still writes the session and its event, but no policy or owner rows.
  EXPECT_EQ(CountRows(store_, "SELECT COUNT(1) FROM policy_owners"), 0);
  base::Result<std::vector<store::EventRow>> events = store_.ListSessionEvents(created.session_id, -1, std::nullopt);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_NE((*events)[0].payload_json.find("\"bindings_count\":0"), std::string::npos);
}

TEST_F(SessionCreateTest, ConflictFailsInBothModes) {
  // The binding order is p2, p1, p3. The loop therefore stops at p1 and never reaches p3, so no
  // adjustment shows in the result.
  StoreForeignRow("p3", store::PolicyState::kApplied);      // an adjustment before it
  StoreForeignRow("p1", store::PolicyState::kPreChecked);  // the conflict
  for (const char* mode : {"plan", "execute"}) {
    SessionCreateResult r = Create(std::string("{\"target_id\":\"web\",\"mode\":\"") + mode + "\"}");
    EXPECT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.code(), "POLICY_PARAMS_CONFLICT");
    EXPECT_EQ(r.status.message(), "policy already belongs to an open session with different parameters before apply: p1");
    ASSERT_EQ(r.conflicts.size(), 1u);
    EXPECT_EQ(r.conflicts[0].existing_configured, "{\"level\":99,\"mode\":\"strict\"}");
    EXPECT_EQ(r.conflicts[0].requested_configured, "{\"level\":7,\"mode\":\"strict\"}");
    // A failure answer drops any adjustments as well as the policy list and the signature.
    EXPECT_TRUE(r.adjustments.empty());
    EXPECT_TRUE(r.policy_ids.empty());
    EXPECT_EQ(r.plan_signature, "");
  }
  EXPECT_EQ(CountRows(store_, "SELECT COUNT(1) FROM sessions"), 0);
}

TEST_F(SessionCreateTest, AdjustmentNeedsTheConfirmationLadder) {
  // kRollbackFailed ranks at or after kApplied, so differing parameters adjust p1 instead of
  // conflicting.
  StoreForeignRow("p1", store::PolicyState::kRollbackFailed);
  SessionCreateResult plan = Create("{\"target_id\":\"web\",\"mode\":\"plan\"}");
  ASSERT_TRUE(plan.status.ok());
  EXPECT_TRUE(plan.requires_confirmation);
  ASSERT_EQ(plan.adjustments.size(), 1u);
  EXPECT_EQ(plan.adjustments[0].policy_id, "p1");
  EXPECT_EQ(plan.adjustments[0].reason, "active open policy already uses different configured parameters");
  EXPECT_EQ(DumpCompact(plan.adjustments[0].adjusted_configured), "{\"level\":99,\"mode\":\"strict\"}");
  EXPECT_EQ(plan.bindings[1].desired_signature, resources::Sha256Hex("{\"level\":99,\"mode\":\"strict\"}"));
  EXPECT_FALSE(plan.bindings[1].created_new);

  struct Step {
    std::string data;
    std::string code;
  };
  const std::string sig = plan.plan_signature;
  // The flag alone and the signature alone each still need confirmation. A wrong signature fails
  // as a changed plan even with the flag set, because the signature check comes first.
  const std::vector<Step> ladder = {
      {"{\"target_id\":\"web\",\"confirmed\":true}", "CONFIRMATION_REQUIRED"},
      {"{\"target_id\":\"web\",\"confirmed_plan_signature\":\"" + sig + "\"}", "CONFIRMATION_REQUIRED"},
      {"{\"target_id\":\"web\",\"confirmed\":true,\"confirmed_plan_signature\":\"00\"}", "PLAN_CHANGED"},
  };
  for (const Step& step : ladder) {
    SessionCreateResult r = Create(step.data);
    EXPECT_FALSE(r.status.ok()) << step.data;
    EXPECT_EQ(r.status.code(), step.code) << step.data;
    if (step.code == "CONFIRMATION_REQUIRED") {
      EXPECT_EQ(r.status.message(), "session create needs confirmation for automatic parameter adjustment");
      EXPECT_TRUE(r.requires_confirmation);
      EXPECT_EQ(r.plan_signature, sig);
      EXPECT_EQ(r.adjustments.size(), 1u);
      // A confirmation answer withholds the policy list and bindings, but keeps the signature and
      // the adjustments to confirm.
      EXPECT_TRUE(r.policy_ids.empty());
      EXPECT_TRUE(r.bindings.empty());
    } else {
      EXPECT_EQ(r.status.message(), "session create plan changed; run create again to review current parameters");
      EXPECT_TRUE(r.adjustments.empty());
    }
  }
  EXPECT_EQ(CountRows(store_, "SELECT COUNT(1) FROM sessions"), 0);

  SessionCreateResult created =
      Create("{\"target_id\":\"web\",\"confirmed\":true,\"confirmed_plan_signature\":\"" + sig + "\"}");
  ASSERT_TRUE(created.status.ok()) << created.status.message();
  EXPECT_TRUE(created.requires_confirmation);
  EXPECT_EQ(created.adjustments.size(), 1u);
  // The adjusted policy keeps its stored parameters and state.
  base::Result<std::optional<store::PolicyCurrentRow>> p1 = store_.GetPolicyCurrent("p1");
  EXPECT_EQ((*p1)->state, store::PolicyState::kRollbackFailed);
  EXPECT_EQ((*p1)->desired_canonical_json, "{\"level\":99,\"mode\":\"strict\"}");
  base::Result<std::vector<store::EventRow>> events = store_.ListSessionEvents(created.session_id, -1, std::nullopt);
  EXPECT_NE((*events)[0].payload_json.find("\"adjusted_count\":1"), std::string::npos);
}

TEST_F(SessionCreateTest, PlanChangedWithoutAdjustments) {
  SessionCreateResult r = Create("{\"target_id\":\"web\",\"confirmed_plan_signature\":\"abc\"}");
  EXPECT_EQ(r.status.code(), "PLAN_CHANGED");
}

TEST_F(SessionCreateTest, FailedWriteRollsBackTheWholeCreation) {
  // The trigger aborts only p3's owner insert. By then the session, all three new policy rows and
  // the p2 and p1 owner rows are already written, so the zero counts below show the rollback.
  ASSERT_TRUE(store::ExecSql(store_, "CREATE TEMP TRIGGER fail_owner BEFORE INSERT ON policy_owners "
                                     "WHEN NEW.policy_id = 'p3' BEGIN SELECT RAISE(ABORT, 'owner refused'); END;")
                  .ok());
  SessionCreateResult r = Create("{\"target_id\":\"web\"}");
  EXPECT_FALSE(r.status.ok());
  EXPECT_NE(r.status.message().find("owner refused"), std::string::npos) << r.status.message();
  EXPECT_TRUE(r.bindings.empty());
  EXPECT_EQ(CountRows(store_, "SELECT COUNT(1) FROM sessions"), 0);
  EXPECT_EQ(CountRows(store_, "SELECT COUNT(1) FROM policies_current"), 0);
  EXPECT_EQ(CountRows(store_, "SELECT COUNT(1) FROM policy_owners"), 0);
}

TEST_F(SessionCreateTest, ResourceIssuesAreListed) {
  // The bad file makes the whole load unclean even though the "web" target itself is untouched.
  vorn_policy::testing::WriteFile(tree_.root() / "targets" / "bad.toml", "x = [");
  SessionCreateResult r = Create("{\"target_id\":\"web\"}");
  EXPECT_EQ(r.status.code(), "RESOURCE_CHECK_FAILED");
  EXPECT_FALSE(r.resource_issues.empty());
  EXPECT_EQ(r.status.message(), resources::FormatIssues(resources::LoadResources(tree_.root())));
}

TEST(SessionIdTest, FormatAndFreshness) {
  const std::string a = NewSessionId();
  const std::string b = NewSessionId();
  // 37 is the 5-character prefix plus 32 hex digits.
  EXPECT_EQ(a.size(), 37u);
  EXPECT_TRUE(std::regex_match(a, std::regex("sess_[0-9a-f]{32}")));
  EXPECT_NE(a, b);
  // ParseJsonOrText keeps text that is not JSON as a JSON string and parses text that is valid
  // JSON.
  EXPECT_EQ(DumpCompact(base::ParseJsonOrText("abc")), "\"abc\"");
  EXPECT_EQ(DumpCompact(base::ParseJsonOrText("{\"a\":1}")), "{\"a\":1}");
}

}  // namespace
}  // namespace vorn_policy::sessions
