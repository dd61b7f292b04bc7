#pragma once

// The summaries of resource answers: the resource tree, a list, one
// resource shown, and checks of one resource, one type or the whole tree.
// Called by the summary dispatch; single-threaded.

#include <string>

#include "protocol/envelope.h"
#include "term/console.h"

namespace vorn_cli::render {

void add_target_nodes(TreeNode& tree, const Json& targets);
void add_profile_nodes(TreeNode& tree, const Json& profiles);
void add_policy_nodes(TreeNode& tree, const Json& policies);
// A two-column table of the members of `values` that are not null.
void render_resource_details(const std::string& title, const Json& values, Console& console);
void render_policy_resource(const Json& policy, Console& console);

void render_resources_tree_summary(const Json& data, Console& console);
void render_resource_list_tree_summary(const Json& data, Console& console);
void render_resource_show_summary(const Json& data, Console& console);
// One resource, or one type, checked: a verdict line and the issue count.
void render_resource_check_summary(const Json& data, Console& console);
// The whole tree checked: a verdict line, counts per kind and the issues.
void render_resources_check_summary(const Json& data, Console& console);

struct IssueCounts {
  int target = 0;
  int profile = 0;
  int policy = 0;
};
IssueCounts resource_issue_counts(const Json& issues);

}  // namespace vorn_cli::render
