/*
 * Tests the three group queries against the ViewsFixture resource tree and store. Sessions are
 * created with NewSession, and `tree_` fakes the policy scripts and records each script call. Each
 * test checks the status code and message, that the requested id is kept, the order of the
 * policies queried, the five counts, and which scripts ran. Together the tests cover stopping at
 * the first failure, failures that happen before any policy, unbound policies, a policy listed by
 * two profiles, and a tree that gets broken while the query is running.
 */
#include "queries/group_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "views_fixture.h"

namespace vorn_policy::queries {
namespace {

using store::PolicyState;

// Puts the counts in a fixed order so they can be compared in one go: total, known, unknown,
// error, unsupported.
std::vector<std::int64_t> Counts(const QueryCounts& c) {
  return {c.policies_total, c.known, c.unknown, c.error, c.unsupported};
}

// Returns the policy ids in the order they were queried, which is how the tests check order and
// where the walk stopped.
std::vector<std::string> Ids(const std::vector<policies::PolicyQueryResult>& policies) {
  std::vector<std::string> ids;
  for (const policies::PolicyQueryResult& policy : policies) ids.push_back(policy.policy_id);
  return ids;
}

// Each helper passes the fixture tree's root as the resources directory and returns a fresh
// result.
class GroupQueriesTest : public testing::ViewsFixture {
 protected:
  SessionQueryResult SessionQuery(const std::string& id) {
    SessionQueryResult r;
    RunSessionQuery(r, tree_.root(), store_, id);
    return r;
  }
  ProfileQueryResult ProfileQuery(const std::string& id) {
    ProfileQueryResult r;
    RunProfileQuery(r, tree_.root(), store_, id);
    return r;
  }
  TargetQueryResult TargetQuery(const std::string& id) {
    TargetQueryResult r;
    RunTargetQuery(r, tree_.root(), store_, id);
    return r;
  }
};

// n1 cannot be queried: it counts as unsupported and as unknown, and the
// walk goes on.
TEST_F(GroupQueriesTest, SessionQueryTalliesEveryPolicyInOwnerOrder) {
  const std::string id = NewSession("qt");
  // Only q2 gets a set query output; q1 succeeds with the fixture's default output.
  tree_.SetQueryOutput("q2", "{\"z\":1}");
  // Clears the calls made while setting up, so only calls from the query are compared.
  tree_.ClearCalls();
  SessionQueryResult r = SessionQuery(id);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.status.message(), "session query: " + id);
  EXPECT_EQ(r.session_id, id);
  EXPECT_FALSE(r.failed_policy_id.has_value());
  ASSERT_TRUE(r.session.has_value());
  EXPECT_EQ(r.session->session_id, id);
  EXPECT_EQ(Ids(r.policies), (std::vector<std::string>{"q1", "q2", "n1"}));
  // q1 and q2 are known. n1 is unknown and also unsupported, which gives 3 policies, 2 known, 1
  // unknown, 0 errors, 1 unsupported.
  EXPECT_EQ(Counts(r.counts), (std::vector<std::int64_t>{3, 2, 1, 0, 1}));
  // n1 has no query script, so only two calls are recorded.
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"q1 query", "q2 query"}));
}

// The owner rows decide the order (order index, then policy id), not the
// profile.
TEST_F(GroupQueriesTest, SessionQueryFollowsTheOwnerRows) {
  const std::string id = NewSession("qt");
  // With every order_index equal, the store falls back to ordering by policy id, which puts n1
  // first.
  Exec("UPDATE policy_owners SET order_index = 0;");
  SessionQueryResult r = SessionQuery(id);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(Ids(r.policies), (std::vector<std::string>{"n1", "q1", "q2"}));
}

TEST_F(GroupQueriesTest, SessionQueryStopsAtTheFirstFailure) {
  const std::string id = NewSession("qt");
  // q2's query script exits with 1 and fails that policy's query.
  tree_.SetExit("q2", "query", 1);
  tree_.ClearCalls();
  SessionQueryResult r = SessionQuery(id);
  EXPECT_EQ(r.status.code(), "QUERY_SCRIPT_FAILED");
  EXPECT_EQ(r.status.message(), "query script failed: q2");
  EXPECT_EQ(r.failed_policy_id, std::optional<std::string>("q2"));
  EXPECT_TRUE(r.session.has_value());
  EXPECT_EQ(Ids(r.policies), (std::vector<std::string>{"q1", "q2"}));
  EXPECT_FALSE(r.policies.back().status.ok());
  // q1 is known and q2 counts only as an error, so its value kind is never looked at.
  EXPECT_EQ(Counts(r.counts), (std::vector<std::int64_t>{2, 1, 0, 1, 0}));
  // n1 never runs because the walk stops at q2.
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"q1 query", "q2 query"}));
}

TEST_F(GroupQueriesTest, SessionQueryFailuresBeforeAnyPolicy) {
  const std::string id = NewSession("qt");
  // A session whose profile has no policies, used to show that the tree check fails even when no
  // policy would be queried.
  const std::string empty = NewSession("none");
  struct Case {
    std::string name;
    std::string session_id;
    bool broken_tree;
    std::string code;
    bool session_shown;
  };
  const std::vector<Case> cases = {
      {"unknown session", "nope", false, "SESSION_NOT_FOUND", false},
      {"broken tree", id, true, "RESOURCE_CHECK_FAILED", true},
      {"broken tree, no policies", empty, true, "RESOURCE_CHECK_FAILED", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes whatever file a previous case's BreakTree wrote, so each case starts from a clean
    // tree.
    std::filesystem::remove(tree_.root() / "targets" / "broken.toml");
    if (c.broken_tree) BreakTree();
    tree_.ClearCalls();
    SessionQueryResult r = SessionQuery(c.session_id);
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(r.session_id, c.session_id);
    // The session row is read before the tree is checked, so only the unknown-session case leaves
    // `session` empty.
    EXPECT_EQ(r.session.has_value(), c.session_shown);
    EXPECT_TRUE(r.policies.empty());
    EXPECT_FALSE(r.failed_policy_id.has_value());
    EXPECT_EQ(Counts(r.counts), (std::vector<std::int64_t>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(tree_.Calls().empty());
  }
}

TEST_F(GroupQueriesTest, ClosedSessionWithoutOwnersAnswersEmpty) {
  const std::string id = NewSession("qt");
  // With no owner rows the policy list is empty, and a CLOSED session is still answered.
  Exec("DELETE FROM policy_owners;");
  Exec("UPDATE sessions SET state = 'CLOSED';");
  SessionQueryResult r = SessionQuery(id);
  ASSERT_TRUE(r.status.ok());
  EXPECT_TRUE(r.policies.empty());
  EXPECT_EQ(Counts(r.counts), (std::vector<std::int64_t>{0, 0, 0, 0, 0}));
}

// A profile is queried from the tree: a listed policy that no session ever
// bound has no record and fails the profile at once.
TEST_F(GroupQueriesTest, ProfileQueryFailsOnTheFirstUnboundPolicy) {
  // Binds p1 only, so q1 has no stored record.
  NewSession("solo");  // binds p1 only
  tree_.ClearCalls();
  ProfileQueryResult r = ProfileQuery("qa");
  EXPECT_EQ(r.status.code(), "POLICY_NOT_FOUND");
  EXPECT_EQ(r.status.message(), "policy not found: q1");
  EXPECT_EQ(r.profile_id, "qa");
  EXPECT_EQ(r.failed_policy_id, std::optional<std::string>("q1"));
  EXPECT_EQ(Ids(r.policies), (std::vector<std::string>{"q1"}));
  // The missing record fails q1's query, so it counts as one policy and one error, and no script
  // runs.
  EXPECT_EQ(Counts(r.counts), (std::vector<std::int64_t>{1, 0, 0, 1, 0}));
  EXPECT_TRUE(tree_.Calls().empty());
}

TEST_F(GroupQueriesTest, ProfileQueryInTheProfilesOrder) {
  NewSession("qt");
  ProfileQueryResult r = ProfileQuery("qa");
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.status.message(), "profile query: qa");
  // The profile's own order and the owner order agree here, so the counts match the session query.
  EXPECT_EQ(Ids(r.policies), (std::vector<std::string>{"q1", "q2", "n1"}));
  EXPECT_EQ(Counts(r.counts), (std::vector<std::int64_t>{3, 2, 1, 0, 1}));
}

// "multi" names qc (q1), qa (q1, q2, n1) and qb (q2): q1 is queried once for
// each profile that lists it. q2 fails, so qa is the last profile queried.
TEST_F(GroupQueriesTest, TargetQueryStopsAtTheFirstFailingProfile) {
  NewSession("qt");
  // Exit code 4 fails the query the same way exit code 1 does; the code shows up in neither the
  // status code nor the message.
  tree_.SetExit("q2", "query", 4);
  tree_.ClearCalls();
  TargetQueryResult r = TargetQuery("multi");
  EXPECT_EQ(r.status.code(), "QUERY_SCRIPT_FAILED");
  EXPECT_EQ(r.status.message(), "query script failed: q2");
  // qc finishes first with q1 known. qa then fails at q2, so qb is never queried.
  EXPECT_EQ(r.failed_profile_id, std::optional<std::string>("qa"));
  EXPECT_EQ(r.failed_policy_id, std::optional<std::string>("q2"));
  ASSERT_EQ(r.profiles.size(), 2u);
  EXPECT_EQ(r.profiles[0].profile_id, "qc");
  EXPECT_TRUE(r.profiles[0].status.ok());
  EXPECT_EQ(r.profiles[1].profile_id, "qa");
  EXPECT_EQ(r.profiles_total, 2);
  // qc contributes 1 known. qa contributes q1 known and q2 as an error. Together that is 3
  // policies, 2 known, 1 error.
  EXPECT_EQ(Counts(r.counts), (std::vector<std::int64_t>{3, 2, 0, 1, 0}));
  // q1's script runs twice, once for qc and once for qa.
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"q1 query", "q1 query", "q2 query"}));
}

TEST_F(GroupQueriesTest, TargetQuerySumsItsProfiles) {
  NewSession("qt");
  TargetQueryResult r = TargetQuery("multi");
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.status.message(), "target query: multi");
  EXPECT_FALSE(r.failed_profile_id.has_value());
  EXPECT_FALSE(r.failed_policy_id.has_value());
  // qc, qa and qb all finish, so profiles_total is 3.
  EXPECT_EQ(r.profiles_total, 3);
  // qc gives 1 known, qa gives 2 known plus n1 as unknown and unsupported, and qb gives 1 known: 5
  // policies, 4 known, 1 unknown, 1 unsupported.
  EXPECT_EQ(Counts(r.counts), (std::vector<std::int64_t>{5, 4, 1, 0, 1}));
}

// Each policy query reads the tree as it is when its turn comes: q1's query
// script breaks the tree, so what follows it is refused, a policy in a
// session query, a whole profile in a target query.
TEST_F(GroupQueriesTest, TreeBrokenDuringTheQueryStopsWhatFollows) {
  const std::string id = NewSession("qt");
  // q1's script writes a valid query output and then writes a file that is not valid TOML into the
  // targets directory.
  testing::WriteScript(tree_.root() / "policies" / "q1" / "act.sh",
              "printf '{}' > \"$VORN_QUERY_OUT_PATH\"\n"
              "printf 'not toml [' > '" + (tree_.root() / "targets" / "broken.toml").string() + "'\n");
  {
    SessionQueryResult r = SessionQuery(id);
    EXPECT_EQ(r.status.code(), "RESOURCE_CHECK_FAILED");
    // q1 succeeds. q2's query then reads the broken tree and fails with RESOURCE_CHECK_FAILED.
    EXPECT_EQ(r.failed_policy_id, std::optional<std::string>("q2"));
    EXPECT_EQ(Ids(r.policies), (std::vector<std::string>{"q1", "q2"}));
    EXPECT_EQ(Counts(r.counts), (std::vector<std::int64_t>{2, 1, 0, 1, 0}));
  }
  // Repairs the tree so the target query starts clean; q1 breaks it again when it runs inside qc.
  std::filesystem::remove(tree_.root() / "targets" / "broken.toml");
  {
    TargetQueryResult r = TargetQuery("multi");
    EXPECT_EQ(r.status.code(), "RESOURCE_CHECK_FAILED");
    EXPECT_EQ(r.failed_profile_id, std::optional<std::string>("qa"));
    // qa fails while loading the catalog, before any of its policies, so it names no failed
    // policy.
    EXPECT_FALSE(r.failed_policy_id.has_value());
    ASSERT_EQ(r.profiles.size(), 2u);
    EXPECT_TRUE(r.profiles[0].status.ok());
    EXPECT_TRUE(r.profiles[1].policies.empty());
    // Only qc's q1 is counted; qa contributes nothing.
    EXPECT_EQ(Counts(r.counts), (std::vector<std::int64_t>{1, 1, 0, 0, 0}));
  }
}

TEST_F(GroupQueriesTest, UnknownIdsAndBrokenTrees) {
  NewSession("qt");
  struct Case {
    std::string name;
    bool target;
    std::string id;
    bool broken_tree;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown profile", false, "zz", false, "PROFILE_NOT_FOUND", "profile not found: zz"},
      {"unknown target", true, "zz", false, "TARGET_NOT_FOUND", "target not found: zz"},
      {"profile id with a NUL", false, std::string("qa\0", 3), false, "PROFILE_NOT_FOUND",
       "profile not found: " + std::string("qa\0", 3)},
      {"profile in a broken tree", false, "qa", true, "RESOURCE_CHECK_FAILED", ""},
      {"target in a broken tree", true, "qt", true, "RESOURCE_CHECK_FAILED", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tree_.root() / "targets" / "broken.toml");
    if (c.broken_tree) BreakTree();
    tree_.ClearCalls();
    base::Status status;
    if (c.target) {
      TargetQueryResult r = TargetQuery(c.id);
      status = r.status;
      EXPECT_EQ(r.target_id, c.id);
      EXPECT_TRUE(r.profiles.empty());
      EXPECT_FALSE(r.failed_profile_id.has_value());
      EXPECT_EQ(r.profiles_total, 0);
    } else {
      ProfileQueryResult r = ProfileQuery(c.id);
      status = r.status;
      EXPECT_EQ(r.profile_id, c.id);
      EXPECT_TRUE(r.policies.empty());
      EXPECT_FALSE(r.failed_policy_id.has_value());
    }
    EXPECT_EQ(status.code(), c.code);
    // An empty message means the broken-tree messages are not compared.
    if (!c.message.empty()) {
      EXPECT_EQ(status.message(), c.message);
    }
    EXPECT_TRUE(tree_.Calls().empty());
  }
}

}  // namespace
}  // namespace vorn_policy::queries
