/*
 * Pins the resource summaries by feeding JSON answers to each renderer through expect_drawn and
 * comparing the lines the recording console drew. In those lines a tree is "tree" followed by
 * indented children, and a table is its title, its bracketed header and its rows. The cases
 * exercise the edges the renderers rely on: entries that are not objects, missing, null or empty
 * ids, type names in another case, and issue counts given as booleans, text or an issues list.
 * resource_issue_counts is called directly with a mixed set of paths.
 */
#include "render/resource_summaries.h"

#include <gtest/gtest.h>

#include "support/recording_console.h"

namespace vorn_cli::render {
namespace {

using testing::expect_drawn;
using Lines = std::vector<std::string>;

// Parses a literal into Json for the direct calls to resource_issue_counts below.
Json J(const std::string& text) { return Json::parse(text); }

TEST(ResourceTreeTest, TreeOfTargetsProfilesAndPolicies) {
  // Reading the expected tree: the null profile, 7 and "x" are skipped; the nested policy object
  // wins with "object-id"; a null policy falls back to "missing"; {"policy": {}} gives "-"; a null
  // target id gives "target -"; and an empty one gives "target " with a trailing space.
  expect_drawn(render_resources_tree_summary,
               {
                   {"nested, skipping what is no object",
                    R"({"resource_type": "resources", "targets": [
                        {"target_id": "web", "profiles": [null, {"profile_id": "base", "policies": [
                          {"policy_id": "entry-id", "policy": {"policy_id": "object-id"}},
                          {"policy_id": "missing", "policy": null}, {"policy": {}}, 7]}]},
                        {"target_id": null}, {"target_id": ""}, "x"],
                        "profiles": [{"profile_id": "unused"}], "policies": []})",
                    {"tree resources\n  target web\n    profile base\n      policy object-id\n      policy missing\n"
                     "      policy -\n  target -\n  target "}},
                   {"no targets", R"({"resource_type": "resources"})", {"tree resources"}},
                   {"targets not a list", R"({"resource_type": "resources", "targets": {}})", {"tree resources"}},
               });
}

// "Policy" draws only an empty root, because the type match is case-sensitive; a missing type
// defaults the title to "resource list".
TEST(ResourceTreeTest, ListTreesByType) {
  expect_drawn(
      render_resource_list_tree_summary,
      {
          {"targets",
           R"({"resource_type": "target", "items": [{"target_id": "t", "profiles": [
                       {"profile_id": "p", "policies": [{"policy_id": "x", "policy": null}]}]}]})",
           {"tree target list\n  target t\n    profile p\n      policy x"}},
          {"profiles",
           R"({"resource_type": "profile", "items": [{"profile_id": "p"}]})",
           {"tree profile list\n  profile p"}},
          {"policies",
           R"({"resource_type": "policy", "items": [{"policy_id": "a"}, {"policy_id": "b"}]})",
           {"tree policy list\n  policy a\n  policy b"}},
          {"type in other case", R"({"resource_type": "Policy", "items": [{"policy_id": "a"}]})", {"tree Policy list"}},
          {"type missing", R"({"items": []})", {"tree resource list"}},
      });
}

// Target details drop the null description and carry no profile count. The profile count of 2
// includes the non-object 3, which its tree skips. The empty name stays as an empty cell, the
// policy keeps false and 0, a policy without an id shows "-" twice, "Target" becomes a panel, and
// a null resource draws nothing.
TEST(ResourceShowTest, TargetProfilePolicyAndOthers) {
  expect_drawn(
      render_resource_show_summary,
      {
          {"target",
           R"({"resource_type": "target", "resource": {"target_id": "web", "name": "Web",
                       "description": null, "profiles": [{"profile_id": "base", "policies": [{"policy_id": "ssh"}]}]}})",
           {"tree target web\n  profile base\n    policy ssh",
            "table target details [attribute | detail]\n  [target | web]\n  [name | Web]"}},
          {"target without id",
           R"({"resource_type": "target", "resource": {"name": "n"}})",
           {"tree target -", "table target details [attribute | detail]\n  [name | n]"}},
          {"profile counts its policies",
           R"({"resource_type": "profile", "resource": {"profile_id": "base",
                       "name": "", "description": "d", "policies": [{"policy_id": "a"}, 3]}})",
           {"tree profile base\n  policy a",
            "table profile details [attribute | detail]\n  [profile | base]\n  [name | ]\n  [description | d]\n"
            "  [policies | 2]"}},
          {"profile without policies",
           R"({"resource_type": "profile", "resource": {"profile_id": "p"}})",
           {"tree profile p", "table profile details [attribute | detail]\n  [profile | p]\n  [policies | 0]"}},
          {"policy",
           R"({"resource_type": "policy", "resource": {"policy_id": "ssh", "name": "SSH",
                       "version": 0, "description": false}})",
           {"tree policy ssh",
            "table policy details [attribute | detail]\n  [policy | ssh]\n  [name | SSH]\n  [description | false]\n"
            "  [version | 0]"}},
          {"policy without id",
           R"({"resource_type": "policy", "resource": {}})",
           {"tree policy -", "table policy details [attribute | detail]\n  [policy | -]"}},
          {"other type as JSON",
           R"({"resource_type": "Target", "resource": {"a": 1, "mode": 2}})",
           {"panel Target\n{\n  \"a\": 1\n}"}},
          {"resource not an object", R"({"resource_type": "target", "resource": null})", {}},
      });
}

TEST(ResourceCheckTest, OneResourceOrOneType) {
  // These must match print_verdict's text and style exactly, since the recording console writes
  // both into each line.
  const std::string red = "line(bold red): 检查结果：发现问题";
  const std::string green = "line(bold green): 检查结果：全部通过";
  // "ok false with no count" still carries a count of 0; `ok` false alone turns the verdict red,
  // and its empty target_id makes the scope "all".
  expect_drawn(render_resource_check_summary,
               {
                   {"daemon's passing check of one",
                    R"({"resource_type": "policy", "policy_id": "ssh", "ok": true,
                       "issues_count": 0})",
                    {green, "table resource check [resource | scope | issues]\n  [policy | ssh | 0]"}},
                   {"whole type",
                    R"({"resource_type": "target", "target_id": null, "ok": true, "issues_count": 0})",
                    {green, "table resource check [resource | scope | issues]\n  [target | all | 0]"}},
                   {"ok false with no count",
                    R"({"resource_type": "target", "target_id": "", "ok": false,
                       "issues_count": 0})",
                    {red, "table resource check [resource | scope | issues]\n  [target | all | 0]"}},
                   {"positive count",
                    R"({"resource_type": "profile", "ok": true, "issues_count": 3})",
                    {red, "table resource check [resource | scope | issues]\n  [profile | all | 3]"}},
                   {"count as text does not count",
                    R"({"resource_type": "profile", "issues_count": "3"})",
                    {green, "table resource check [resource | scope | issues]\n  [profile | all | 3]"}},
                   {"count true counts as one",
                    R"({"resource_type": "profile", "issues_count": true})",
                    {red, "table resource check [resource | scope | issues]\n  [profile | all | true]"}},
                   {"missing count",
                    R"({"resource_type": "profile"})",
                    {green, "table resource check [resource | scope | issues]\n  [profile | all | 0]"}},
               });
}

// The passing case keeps the items column and shows its null profiles_count as "-". The failing
// case drops that column and counts 1 target, 0 profiles and 1 policy, skipping the string issue.
// A count alone turns the verdict red. Null issues leave green with all zeros.
TEST(ResourceCheckTest, WholeTree) {
  const std::string red = "line(bold red): 检查结果：发现问题";
  const std::string green = "line(bold green): 检查结果：全部通过";
  expect_drawn(
      render_resources_check_summary,
      {
          {"passing tree with its item counts",
           R"({"ok": true, "issues_count": 0, "issues": [],
                       "targets_count": 2, "profiles_count": null, "policies_count": 5})",
           {green,
            "table resources check [resource | items | issues]\n  [target | 2 | 0]\n  [profile | - | 0]\n"
            "  [policy | 5 | 0]"}},
          {"failing tree with its issues",
           R"({"ok": false, "issues_count": 2, "issues": [
                       {"path": "/r/targets/web.toml", "code": "MISSING_FIELD", "message": "缺少 name"},
                       {"path": "/r/policies/ssh/policy.toml", "message": "m"}, "text"]})",
           {red, "table resources check [resource | issues]\n  [target | 1]\n  [profile | 0]\n  [policy | 1]",
            "table resource issues [path | code | message]\n  [/r/targets/web.toml | MISSING_FIELD | 缺少 name]\n"
            "  [/r/policies/ssh/policy.toml | - | m]"}},
          {"count alone marks failure, issues of text only give a bare issue table",
           R"({"issues_count": 2, "issues": ["a", "b"]})",
           {red, "table resources check [resource | issues]\n  [target | 0]\n  [profile | 0]\n  [policy | 0]",
            "table resource issues [path | code | message]"}},
          {"issues not a list",
           R"({"issues": null})",
           {green,
            "table resources check [resource | items | issues]\n  [target | 0 | 0]\n  [profile | 0 | 0]\n"
            "  [policy | 0 | 0]"}},
      });
}

TEST(ResourceCheckTest, IssuesCountedByPath) {
  // Traced in order: web.toml, the bare "targets" path and "/x/profiles/targets/a.toml" make 3
  // targets; base.toml and "/r/profiles" make 2 profiles; policy.toml, the resources root, "", {}
  // and "/r/targets.toml" make 5 policies; 5 is skipped.
  const Json issues = J(R"([
      {"path": "/etc/vorn-policy-core/resources/targets/web.toml"}, {"path": "/etc/vorn-policy-core/resources/targets"},
      {"path": "/x/profiles/targets/a.toml"},
      {"path": "/etc/vorn-policy-core/resources/profiles/base.toml"}, {"path": "/r/profiles"},
      {"path": "/etc/vorn-policy-core/resources/policies/ssh/policy.toml"}, {"path": "/etc/vorn-policy-core/resources"},
      {"path": ""}, {}, {"path": "/r/targets.toml"}, 5])");
  const IssueCounts counts = resource_issue_counts(issues);
  EXPECT_EQ(counts.target, 3);
  EXPECT_EQ(counts.profile, 2);
  EXPECT_EQ(counts.policy, 5);
  // An object in place of the array counts nothing, even with a target path.
  const IssueCounts none = resource_issue_counts(J(R"({"path": "/targets/"})"));
  EXPECT_EQ(none.target + none.profile + none.policy, 0);
}

}  // namespace
}  // namespace vorn_cli::render
