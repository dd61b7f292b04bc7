/*
 * Tests the shape checks on parsed JSON, where the presence of members decides whatever their
 * values, so many cases use null. The tables pair each data object with the expected answer. The
 * failed-policy cases follow the ways stages report failures: some only count them, some only list
 * them.
 */
#include "render/answer_shapes.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn_cli::render {
namespace {

Json J(const std::string& text) { return Json::parse(text); }

TEST(AnswerShapeTest, Queries) {
  EXPECT_TRUE(is_query_counts(J(R"({"known": null, "unknown": null, "unsupported": null})")));
  EXPECT_FALSE(is_query_counts(J(R"({"known": 1, "unknown": 1})")));
  EXPECT_FALSE(is_query_counts(J(R"({"unknown": 1, "failed": 1})")));
  EXPECT_FALSE(is_query_counts(J("null")));
  EXPECT_FALSE(is_query_counts(J("[]")));
  // Counts of another kind, with none of the three query members, make no session query.
  EXPECT_FALSE(is_session_query_data(J(R"({"counts": {"lagging": 0, "at_goal": 1, "ahead": 0}})")));

  struct Shape {
    const char* data;
    bool is_query;
  };
  // The second lacks query_supported and has no counts to fall back on, and the third's counts
  // lack "known". A null policies list still passes, since only presence is checked.
  const Shape shapes[] = {
      {R"({"current": {}, "query_supported": true, "policy_id": "p"})", true},
      {R"({"current": {}, "policy_id": "p"})", false},
      {R"({"profiles": [], "counts": {"unknown": 0, "unsupported": 0}})", false},
      {R"({"profiles": [], "counts": {"known": 0, "unknown": 0, "unsupported": 0}})", true},
      {R"({"policies": null, "counts": {"known": 0, "unknown": 0, "unsupported": 0}})", true},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.data);
    EXPECT_EQ(is_query_result_shape(J(s.data)), s.is_query);
  }

  EXPECT_TRUE(is_policy_monitor_data(J(R"({"steps": null, "initial_state": null, "final_state": null})")));
  EXPECT_FALSE(is_policy_monitor_data(J(R"({"steps": [], "initial_state": "A"})")));
}

TEST(AnswerShapeTest, SessionActions) {
  struct Case {
    const char* data;
    bool is_action;
  };
  // A null counts is not query counts, so it alone makes an action. With all three monitor members
  // the data is a monitor run and no action; without final_state, counts still makes it an action.
  // "{}" has neither member.
  const Case cases[] = {
      {R"({"failed_policy_id": null})", true},
      {R"({"counts": null})", true},
      {R"({"failed_policy_id": "p", "counts": {"known": 1, "unknown": 0, "unsupported": 0}})", false},
      {R"({"counts": {"policies_total": 1, "succeeded": 1, "failed": 0, "unknown": 0, "noop": 0, "skipped": 0, "peek": 0}})",
       true},
      {R"({"counts": {}, "steps": [], "initial_state": null, "final_state": null})", false},
      {R"({"counts": {}, "steps": [], "initial_state": null})", true},
      {"{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(is_session_action_data(J(c.data)), c.is_action);
  }
}

TEST(AnswerShapeTest, FailedOrSkippedPoliciesAsEachStageNamesThem) {
  struct Case {
    const char* name;
    const char* data;
    bool names;
  };
  // A string "1" and true are not numbers, so that case names nothing. Each other way of naming,
  // whether a list, a single id or a count above 0, is enough on its own.
  const Case cases[] = {
      {"all succeeded",
       R"({"session_id": "s", "failed_policy_id": null, "failed_policy_ids": [],
           "counts": {"policies_total": 2, "succeeded": 2, "failed": 0, "noop": 0, "skipped": 0}})",
       false},
      {"apply failed", R"({"failed_policy_id": "pa", "failed_policy_ids": ["pa"], "counts": {"failed": 1}})", true},
      {"verify skipped, only counted", R"({"failed_policy_ids": [], "counts": {"failed": 0, "skipped": 1}})", true},
      {"commit skipped, listed and counted", R"({"failed_policy_ids": ["pa"], "counts": {"skipped": 1}})", true},
      {"close failed, without a list", R"({"failed_policy_id": "pa", "counts": {"closed": 1, "failed": 1}})", true},
      {"a list alone", R"({"failed_policy_ids": ["pa"]})", true},
      {"a count alone", R"({"counts": {"failed": 2}})", true},
      {"counts of another kind", R"({"counts": {"failed": "1", "skipped": true}})", false},
      {"no counts at all", R"({"session_id": "s"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names_failed_policies(J(c.data)), c.names);
  }
}

}  // namespace
}  // namespace vorn_cli::render
