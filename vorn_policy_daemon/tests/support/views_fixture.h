#pragma once

// Test-only fixture of the status, query and monitor tests: the lifecycle
// fixture's tree plus policies that can be queried. q1 and q2 can be
// queried and monitored, n1 only monitored. Profile "qa" lists q1, q2, n1;
// "qb" lists q2; "qc" lists q1. Target "qt" names "qa"; target "multi"
// names "qc", "qa", "qb".

#include <string>
#include <vector>

#include "lifecycle_fixture.h"

namespace vorn_policy::testing {

class ViewsFixture : public LifecycleFixture {
 protected:
  ViewsFixture() {
    tree_.AddPolicy({"q1", true, true});
    tree_.AddPolicy({"q2", true, true});
    tree_.AddPolicy({"n1", true, false});
    tree_.AddProfile("qa", {{"q1", ""}, {"q2", ""}, {"n1", ""}});
    tree_.AddProfile("qb", {{"q2", ""}});
    tree_.AddProfile("qc", {{"q1", ""}});
    tree_.AddTarget("qt", {"qa"});
    tree_.AddTarget("multi", {"qc", "qa", "qb"});
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(store::ExecSql(store_, sql.c_str()).ok()) << sql; }

  // A file the loader refuses, anywhere in the tree.
  void BreakTree() { WriteFile(tree_.root() / "targets" / "broken.toml", "not toml ["); }

  // Every event of a policy, oldest first.
  std::vector<store::EventRow> Events(const std::string& policy_id) {
    base::Result<std::vector<store::EventRow>> events = store_.ListPolicyEvents(policy_id, -1, 0);
    EXPECT_TRUE(events.ok());
    return events.ok() ? *events : std::vector<store::EventRow>{};
  }

  std::vector<store::EventRow> EventsOfKind(const std::string& policy_id, const std::string& kind) {
    std::vector<store::EventRow> found;
    for (store::EventRow& event : Events(policy_id)) {
      if (event.kind == kind) found.push_back(std::move(event));
    }
    return found;
  }
};

}  // namespace vorn_policy::testing
