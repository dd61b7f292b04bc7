/*
 * Tests the leaf diff, resolution of an entry against stored parameters, and the plan signature.
 * Case tables run under SCOPED_TRACE, and Changes renders every change as one text line, so each
 * case's expectation is one string. The signature tests spell out the exact compact text, which
 * fixes both the member order and when optional members appear.
 */
#include "resources/params_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "resources/canonical_json.h"
#include "test_support.h"

namespace vorn_policy::resources {
namespace {

using base::Json;

Json Parse(std::string_view text) { return testing::ParseJsonOrFail(text); }

// One line per change as `path [description] old -> new`; no changes give an empty string.
std::string Changes(const std::vector<ParameterChange>& changes) {
  std::string out;
  for (const ParameterChange& c : changes) {
    out += c.path + " [" + c.description + "] " + base::DumpCompact(c.old_value) + " -> " +
           base::DumpCompact(c.new_value) + "\n";
  }
  return out;
}

TEST(DiffParams, ReportsChangedLeavesDepthFirst) {
  // Descriptions exist only for a.b and for every element of k, so every other path shows "[]".
  const Json schema = Parse(R"({"properties":{"a":{"properties":{"b":{"description":"the b"}}},)"
                            R"("k":{"items":{"description":"one k"}}}})");
  struct Case {
    const char* name;
    const char* old_value;
    const char* new_value;
    std::string changes;
  };
  // "keys in byte order" relies on uppercase letters sorting before lowercase ones, so "B" comes
  // before "a" and "b". In "object grows", the new member c is a container against a missing side
  // and is reported whole as null -> [1]. In "integer and float differ", 1 and 1.0 are unequal
  // leaves.
  const Case cases[] = {
      {"equal", R"({"a":{"b":1},"k":[1]})", R"({"k":[1],"a":{"b":1}})", ""},
      {"object grows", R"({"a":{"b":1}})", R"({"a":{"b":2,"c":[1]}})", "a.b [the b] 1 -> 2\na.c [] null -> [1]\n"},
      {"array shrinks", R"({"k":[1,2,3]})", R"({"k":[1,5]})", "k.1 [one k] 2 -> 5\nk.2 [one k] 3 -> null\n"},
      {"null and absent are the same", R"({"a":null})", "{}", ""},
      {"added and removed members", R"({"x":1})", R"({"y":2})", "x [] 1 -> null\ny [] null -> 2\n"},
      {"container replaces a leaf", R"({"a":1})", R"({"a":{"b":[1]}})", R"(a [] 1 -> {"b":[1]})" "\n"},
      {"integer and float differ", R"({"x":1})", R"({"x":1.0})", "x [] 1 -> 1.0\n"},
      {"keys in byte order", R"({"b":1,"B":1,"a":1})", R"({"b":2,"B":2,"a":2})",
       "B [] 1 -> 2\na [] 1 -> 2\nb [] 1 -> 2\n"},
      {"root leaves are not reported", "1", "2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> path;
    std::vector<ParameterChange> changes;
    DiffParams(Parse(c.old_value), Parse(c.new_value), schema, path, changes);
    EXPECT_EQ(Changes(changes), c.changes);
    // Each push in DiffParams is matched by a pop, so the caller's path vector is empty again
    // afterwards.
    EXPECT_TRUE(path.empty());
  }
}

// level has a default of 3, mode has none, and no other property is allowed; the failure cases
// below rely on each of these.
Policy LevelPolicy() {
  Policy policy;
  policy.policy_id = "sshd";
  policy.params_schema = Parse(R"({"type":"object","additionalProperties":false,"properties":{)"
                               R"("level":{"type":"integer","default":3,"description":"how strict"},)"
                               R"("mode":{"type":"string"}}})");
  return policy;
}

TEST(ResolvePolicyImportEntry, ComparesWithTheStoredParameters) {
  // Already in canonical form, so a table with the same values resolves to byte-identical text;
  // the stored signature is its hash.
  const std::string stored = R"({"level":5,"mode":"a"})";
  struct Case {
    const char* name;
    const char* table;
    bool unchanged;
    std::string changes;
  };
  const Case cases[] = {
      {"same values", R"({"mode":"a","level":5})", true, ""},
      // The table is the whole overlay: what it leaves out falls back to
      // the schema's defaults, not to what is stored.
      {"left out falls back to the default", R"({"mode":"a"})", false, "level [how strict] 5 -> 3\n"},
      {"removed without default", R"({"level":5})", false, "mode [] \"a\" -> null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<PolicyImportEntry> entry =
        ResolvePolicyImportEntry(LevelPolicy(), Parse(c.table), Sha256Hex(stored), stored);
    ASSERT_TRUE(entry.ok()) << entry.status().message();
    EXPECT_EQ(entry->policy_id, "sshd");
    EXPECT_EQ(entry->old_signature, Sha256Hex(stored));
    // The desired signature is the hash of the desired canonical text.
    EXPECT_EQ(entry->desired_signature, Sha256Hex(entry->desired_canonical_json));
    EXPECT_EQ(entry->unchanged, c.unchanged);
    EXPECT_EQ(Changes(entry->parameter_changes), c.changes);
  }

  // Same values under another stored signature still count as a change.
  base::Result<PolicyImportEntry> resigned =
      ResolvePolicyImportEntry(LevelPolicy(), Parse(stored), std::string(64, '0'), stored);
  ASSERT_TRUE(resigned.ok());
  EXPECT_FALSE(resigned->unchanged);
  EXPECT_TRUE(resigned->parameter_changes.empty());
}

// Schema failures pass through with ResolveDesiredParams' code and message. The broken stored text
// is parsed only because the table resolves to the defaults, whose text differs from it.
TEST(ResolvePolicyImportEntry, Failures) {
  struct Case {
    const char* name;
    const char* table;
    const char* stored;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"invalid for the schema", R"({"level":"high"})", "{}", "SCHEMA_VALIDATE_FAILED", "root.level: expected integer"},
      {"unknown parameter", R"({"other":1})", "{}", "SCHEMA_VALIDATE_FAILED", "root: unknown property: other"},
      {"stored text broken", "{}", "{", "INVALID_STORED_PARAMS", "invalid stored desired params for policy: sshd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored signature plays no part in any of these failures.
    base::Result<PolicyImportEntry> entry = ResolvePolicyImportEntry(LevelPolicy(), Parse(c.table), "sig", c.stored);
    EXPECT_FALSE(entry.ok());
    EXPECT_EQ(entry.status().code(), c.code);
    EXPECT_EQ(entry.status().message(), c.message);
  }
}

// Unchanged entries reuse the old signature. Changed ones carry one parameter change, which the
// signature must ignore.
PolicyImportEntry Entry(std::string id, bool unchanged) {
  PolicyImportEntry entry;
  entry.policy_id = std::move(id);
  entry.old_signature = "old-" + entry.policy_id;
  entry.desired_signature = unchanged ? entry.old_signature : "new-" + entry.policy_id;
  entry.desired_canonical_json = "{}";
  entry.unchanged = unchanged;
  if (!unchanged) entry.parameter_changes.push_back(ParameterChange{"x", "", Json(1), Json(2)});
  return entry;
}

// In field order: session state, stage, target stage, rollback flag, replay actions, and no
// lagging policies.
ImportReplayDecision Decision() {
  return ImportReplayDecision{"OPEN", "APPLIED", "APPLIED", true, {"pre_check", "backup", "apply"}, {}};
}

TEST(BuildImportPlan, SignsTheCompactPlanText) {
  std::vector<PolicyImportEntry> entries = {Entry("zeta", false), Entry("mid", true), Entry("alpha", false)};
  // The entries are passed by copy, so the local vector stays intact.
  ImportPreparedPlan plan = BuildImportPlan(entries, Decision(), kSessionParamsPlanType);

  // `changed` keeps the entry order; the signed text sorts it by id.
  ASSERT_EQ(plan.changed.size(), 2u);
  EXPECT_EQ(plan.changed[0].policy_id, "zeta");
  EXPECT_EQ(plan.changed[1].policy_id, "alpha");
  EXPECT_EQ(plan.changed[0].parameter_changes.size(), 1u);
  EXPECT_EQ(plan.unchanged_count, 1u);
  EXPECT_EQ(plan.policies.size(), 3u);
  EXPECT_EQ(plan.current_session_state, "OPEN");
  EXPECT_EQ(plan.replay_actions, Decision().replay_actions);
  // alpha is signed before zeta even though it comes last among the entries; the text has no
  // parameter changes, no lagging member and no scope members.
  EXPECT_EQ(plan.plan_signature,
            Sha256Hex(R"({"plan_type":"session_params_import_v1","current_session_state":"OPEN",)"
                      R"("current_stage":"APPLIED","target_stage_after_replay":"APPLIED","rollback_required":true,)"
                      R"("replay_actions":["pre_check","backup","apply"],"changed":[)"
                      R"({"policy_id":"alpha","old_signature":"old-alpha","desired_signature":"new-alpha"},)"
                      R"({"policy_id":"zeta","old_signature":"old-zeta","desired_signature":"new-zeta"}],)"
                      R"("unchanged_count":1})"));

  // Even with no entries, every member is present: empty arrays and a count of zero.
  EXPECT_EQ(BuildImportPlan({}, ImportReplayDecision{"-", "CREATED", "CREATED", false, {}, {}}, kPolicyParamsPlanType)
                .plan_signature,
            Sha256Hex(R"({"plan_type":"policy_params_import_v1","current_session_state":"-","current_stage":"CREATED",)"
                      R"("target_stage_after_replay":"CREATED","rollback_required":false,"replay_actions":[],)"
                      R"("changed":[],"unchanged_count":0})"));

  // Lagging policies follow the plan's own members, and the scope's after.
  ImportReplayDecision lagging = Decision();
  lagging.lagging = {"mid"};
  Json scope = Json::object();
  scope["replay_scope"] = "policy";
  // Nothing has changed here, so the lagging policy is the only work, and the scope member is
  // signed last.
  const ImportPreparedPlan lag_plan = BuildImportPlan({Entry("mid", true)}, lagging, kPolicyParamsPlanType, scope);
  EXPECT_EQ(lag_plan.lagging, std::vector<std::string>{"mid"});
  EXPECT_TRUE(ImportHasWork(lag_plan));
  EXPECT_EQ(lag_plan.plan_signature,
            Sha256Hex(R"({"plan_type":"policy_params_import_v1","current_session_state":"OPEN",)"
                      R"("current_stage":"APPLIED","target_stage_after_replay":"APPLIED","rollback_required":true,)"
                      R"("replay_actions":["pre_check","backup","apply"],"changed":[],"unchanged_count":1,)"
                      R"("lagging":["mid"],"replay_scope":"policy"})"));
  // No changed policy and no lagging one means there is nothing to store or replay.
  EXPECT_FALSE(ImportHasWork(BuildImportPlan({Entry("mid", true)}, Decision(), kPolicyParamsPlanType)));
}

TEST(BuildImportPlan, SignatureFollowsWhatTheOperatorConfirms) {
  // Two changed entries and one unchanged, so reordering or dropping parameter changes has
  // something to leave unsigned.
  const std::vector<PolicyImportEntry> entries = {Entry("a", false), Entry("b", false), Entry("c", true)};
  const std::string base = BuildImportPlan(entries, Decision(), kSessionParamsPlanType).plan_signature;

  std::vector<PolicyImportEntry> reordered(entries.rbegin(), entries.rend());
  EXPECT_EQ(BuildImportPlan(reordered, Decision(), kSessionParamsPlanType).plan_signature, base);
  std::vector<PolicyImportEntry> other_changes = entries;
  other_changes[0].parameter_changes.clear();
  EXPECT_EQ(BuildImportPlan(other_changes, Decision(), kSessionParamsPlanType).plan_signature, base);

  struct Variant {
    const char* name;
    std::vector<PolicyImportEntry> entries;
    ImportReplayDecision decision;
    std::string_view plan_type;
  };
  std::vector<Variant> variants;
  // Each variant is edited through this reference before the next push_back, which could
  // reallocate the vector and invalidate earlier references.
  auto add = [&](const char* name) -> Variant& {
    variants.push_back(Variant{name, entries, Decision(), kSessionParamsPlanType});
    return variants.back();
  };
  add("new signature").entries[1].desired_signature = "other";
  add("old signature").entries[1].old_signature = "other";
  // c moves from the unchanged count into `changed`, which alters two signed members.
  add("unchanged becomes changed").entries[2].unchanged = false;
  add("replay order").decision.replay_actions = {"backup", "pre_check", "apply"};
  add("rollback flag").decision.rollback_required = false;
  add("stage").decision.current_stage = "VERIFIED";
  add("target stage").decision.target_stage_after_replay = "VERIFIED";
  add("session state").decision.current_session_state = "COMMITTED";
  add("plan type").plan_type = kPolicyParamsPlanType;
  add("a policy lags").decision.lagging = {"c"};
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    // Every variant leaves the scope at its default, so only the single edited field differs from
    // the base signature.
    EXPECT_NE(BuildImportPlan(v.entries, v.decision, v.plan_type).plan_signature, base);
  }
}

}  // namespace
}  // namespace vorn_policy::resources
