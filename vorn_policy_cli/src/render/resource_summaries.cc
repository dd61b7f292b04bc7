/*
 * Renders the daemon's resource answers as console trees and tables. Target, profile and policy
 * nodes nest through add_target_nodes, add_profile_nodes and add_policy_nodes, and each of these
 * skips entries that are not objects, so a malformed list shrinks instead of failing. The show,
 * list and check summaries choose a branch by the answer's "resource_type", which they compare
 * exactly. The two check summaries share reports_problems and print_verdict for the coloured
 * verdict line, and resource_issue_counts sorts issues into kinds by path. No function keeps state
 * between calls.
 */
#include "render/resource_summaries.h"

#include "render/answer_values.h"
#include "render/summary_primitives.h"

namespace vorn_cli::render {
namespace {

// A missing "resource_type" yields "resource", which no branch below matches, so a list tree stays
// empty and show falls through to the JSON block.
std::string resource_type_of(const Json& data) {
  return has(data, "resource_type") ? text_of(member(data, "resource_type")) : std::string("resource");
}

// `ok` exactly false, or a positive issue count; a boolean true counts as
// one issue, a count given as text or with a fraction never counts.
bool reports_problems(const Json& data) {
  const Json& ok = member(data, "ok");
  if (ok.is_boolean() && !ok.get<bool>()) return true;
  const Json& count = member(data, "issues_count");
  // The "ok" test above runs first, so `ok` false reports problems even when the count is 0; a
  // missing or null count reaches the final line and gives false.
  if (count.is_boolean()) return count.get<bool>();
  if (count.is_number_unsigned()) return count.get<std::uint64_t>() > 0;
  // Counts given as floats or text fall through to false, so {"issues_count": "3"} prints the
  // green verdict while the table still shows 3.
  return count.is_number_integer() && count.get<std::int64_t>() > 0;
}

void print_verdict(bool problems, Console& console) {
  if (problems) {
    console.print("检查结果：发现问题", Style::kBoldRed);
  } else {
    console.print("检查结果：全部通过", Style::kBoldGreen);
  }
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool ends_with(std::string_view s, std::string_view suffix) {
  // Comparing sizes first keeps the substr start from wrapping below zero when the suffix is
  // longer than the string.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The nodes of `items` that are objects, labelled by `prefix` and the id,
// each with what `below` adds under it.
template <typename Below>
void add_nodes(TreeNode& tree, const Json& items, const char* prefix, const char* id_key, Below below) {
  // An object, null or missing value adds nothing and leaves the tree as it is.
  if (!items.is_array()) return;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    // A missing or null id labels the node "-", and an empty id leaves the bare prefix, e.g.
    // "target ".
    below(tree.add(prefix + resource_label(item, id_key)), item);
  }
}

}  // namespace

void add_target_nodes(TreeNode& tree, const Json& targets) {
  // Each level adds the next one under its node: target, then profiles, then policies. The header
  // declares add_profile_nodes, so it can be called here before its definition.
  add_nodes(tree, targets, "target ", "target_id",
            [](TreeNode& node, const Json& target) { add_profile_nodes(node, member(target, "profiles")); });
}

void add_profile_nodes(TreeNode& tree, const Json& profiles) {
  add_nodes(tree, profiles, "profile ", "profile_id",
            [](TreeNode& node, const Json& profile) { add_policy_nodes(node, member(profile, "policies")); });
}

// This level does not use add_nodes, because the label can come from the nested "policy" object
// instead of from the entry itself.
void add_policy_nodes(TreeNode& tree, const Json& policies) {
  if (!policies.is_array()) return;
  for (const Json& entry : policies) {
    if (!entry.is_object()) continue;
    // An entry of a profile names its policy object; a policy object given
    // directly names itself.
    const Json& policy = member(entry, "policy");
    // {"policy_id": "entry-id", "policy": {"policy_id": "object-id"}} gives "policy object-id";
    // with "policy": null it falls back to the entry's own id, and {"policy": {}} gives "policy
    // -".
    tree.add("policy " +
             (policy.is_object() ? resource_label(policy, "policy_id") : resource_label(entry, "policy_id")));
  }
}

void render_resource_details(const std::string& title, const Json& values, Console& console) {
  Table table = make_table(title, {"attribute", "detail"});
  // An iterator is used instead of range-for because the loop needs it.key(). Rows follow the
  // order the members were given to named, as the tests' expected tables show.
  for (auto it = values.begin(); it != values.end(); ++it) {
    // Only null drops a row: a null description vanishes, while false, 0 and an empty string still
    // show.
    if (!it.value().is_null()) add_row(table, {it.key(), it.value()});
  }
  console.print(table);
}

void render_policy_resource(const Json& policy, Console& console) {
  const std::string policy_id = resource_label(policy, "policy_id");
  console.print(Tree("policy " + policy_id));
  // policy_id is already a label, so a missing id prints "-" in both the tree and the table
  // instead of dropping out with the null rows.
  const Json values = named({{"policy", policy_id},
                             {"name", member(policy, "name")},
                             {"description", member(policy, "description")},
                             {"version", member(policy, "version")}});
  render_resource_details("policy details", values, console);
}

void render_resources_tree_summary(const Json& data, Console& console) {
  Tree tree("resources");
  // Only "targets" is read; top-level "profiles" or "policies" in the same answer are ignored.
  add_target_nodes(tree, member(data, "targets"));
  console.print(tree);
}

void render_resource_list_tree_summary(const Json& data, Console& console) {
  const std::string type = resource_type_of(data);
  const Json& items = member(data, "items");
  Tree tree(type + " list");
  // The match is case-sensitive, so "Policy" matches nothing and prints a root with no children.
  if (type == "target") {
    add_target_nodes(tree, items);
  } else if (type == "profile") {
    add_profile_nodes(tree, items);
  } else if (type == "policy") {
    add_policy_nodes(tree, items);
  }
  console.print(tree);
}

void render_resource_show_summary(const Json& data, Console& console) {
  const std::string type = resource_type_of(data);
  const Json& resource = member(data, "resource");
  // A null or non-object resource prints nothing, not even a tree root.
  if (!resource.is_object()) return;
  if (type == "policy") {
    render_policy_resource(resource, console);
    return;
  }
  // The match is case-sensitive as in the list, so "Target" is drawn as a JSON block.
  if (type != "target" && type != "profile") {
    render_json_block(type, resource, console);
    return;
  }
  // A target shows its profiles with their policies, a profile its policies.
  const bool target = type == "target";
  // The id key is "target_id" or "profile_id". The details table takes the raw member, so a
  // missing id drops that row, while the tree label above shows "-".
  const std::string id_key = type + "_id";
  Tree tree(type + " " + resource_label(resource, id_key));
  if (target) {
    add_profile_nodes(tree, member(resource, "profiles"));
  } else {
    add_policy_nodes(tree, member(resource, "policies"));
  }
  console.print(tree);
  Json values = named({{type.c_str(), member(resource, id_key)},
                       {"name", member(resource, "name")},
                       {"description", member(resource, "description")}});
  // Only a profile gets a policy count. In the tests count_items gives 2 for [{"policy_id": "a"},
  // 3], although the tree shows only "a", and gives 0 when the list is missing.
  if (!target) values["policies"] = count_items(member(resource, "policies"));
  render_resource_details(type + " details", values, console);
}

void render_resource_check_summary(const Json& data, Console& console) {
  const std::string type = resource_type_of(data);
  // The key follows the type, so "policy" reads "policy_id"; a missing, null or empty id shows the
  // scope "all".
  const Json& resource_id = member(data, type + "_id");
  const Json& issues_count = member(data, "issues_count");
  print_verdict(reports_problems(data), console);
  Table table = make_table("resource check", {"resource", "scope", "issues"});
  add_row(table, {type, is_set(resource_id) ? text_of(resource_id) : std::string("all"),
                  is_set(issues_count) ? issues_count : Json(0)});
  console.print(table);
}

IssueCounts resource_issue_counts(const Json& issues) {
  IssueCounts counts;
  if (!issues.is_array()) return counts;
  for (const Json& issue : issues) {
    if (!issue.is_object()) continue;
    const std::string path = text_if_set(member(issue, "path"));
    // "/targets/" is tested before "/profiles/", so "/x/profiles/targets/a.toml" counts as a
    // target. "/r/targets.toml" matches neither and, like a missing or empty path, counts as a
    // policy.
    if (contains(path, "/targets/") || ends_with(path, "/targets")) {
      ++counts.target;
    } else if (contains(path, "/profiles/") || ends_with(path, "/profiles")) {
      ++counts.profile;
    } else {
      ++counts.policy;
    }
  }
  return counts;
}

void render_resources_check_summary(const Json& data, Console& console) {
  // Computed once, because it picks both the verdict colour and the table's columns.
  const bool problems = reports_problems(data);
  print_verdict(problems, console);
  const Json& issues = member(data, "issues");
  const IssueCounts counts = resource_issue_counts(issues);
  struct Kind {
    const char* name;
    const char* items_key;
    int issues;
  };
  const Kind kinds[] = {{"target", "targets_count", counts.target},
                        {"profile", "profiles_count", counts.profile},
                        {"policy", "policies_count", counts.policy}};
  // A failing tree drops the items column and shows only the issue counts per kind.
  Table table = problems ? make_table("resources check", {"resource", "issues"})
                         : make_table("resources check", {"resource", "items", "issues"});
  for (const Kind& kind : kinds) {
    if (problems) {
      add_row(table, {kind.name, kind.issues});
    } else {
      // A count that is present but null shows "-", and an absent one shows 0.
      add_row(table, {kind.name, has(data, kind.items_key) ? member(data, kind.items_key) : Json(0), kind.issues});
    }
  }
  console.print(table);
  // An empty or non-array issue list skips the second table; a list of only non-objects still
  // prints that table's header.
  if (!issues.is_array() || issues.empty()) return;
  Table listed = make_table("resource issues", {"path", "code", "message"});
  for (const Json& issue : issues) {
    if (issue.is_object()) add_row(listed, {member(issue, "path"), member(issue, "code"), member(issue, "message")});
  }
  console.print(listed);
}

}  // namespace vorn_cli::render
