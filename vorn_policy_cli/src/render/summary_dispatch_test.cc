/*
 * These tests run JSON data through the dispatcher, for ok and for failed answers, and tell which
 * summary was drawn from the first line a RecordingConsole records. Each case names a shape, the
 * data as text and the expected first line. An empty expectation means no rule should fit, so
 * render_data_summary must then return false. Two further tests pin the exact table drawn for a
 * missing session, and check that live progress envelopes reach the action summary of ok answers
 * only.
 */
#include "render/summary_dispatch.h"

#include <gtest/gtest.h>

#include "support/recording_console.h"

namespace vorn_cli::render {
namespace {

Json J(const std::string& text) { return Json::parse(text); }

// The first line of what was drawn: enough to tell the summaries apart.
std::string first_drawn(const std::vector<std::string>& drawn) {
  if (drawn.empty()) return "";
  // The first record is cut at its first newline or '['. For example, "table session [session |
  // status]\n  [s9 | not found]" becomes "table session ", trailing space included, which is why
  // the expected table lines end in a space. An empty dump gives "", the same as a case where
  // nothing fits.
  return drawn.front().substr(0, drawn.front().find_first_of("\n["));
}

// Data stays text and is parsed per case, so one malformed case string shows up in that case's
// trace.
struct Case {
  const char* name;
  std::string data;
  std::string first;  // "" when nothing fits
};

TEST(SummaryDispatchTest, OkAnswersByShape) {
  // These counts let the profile and target query rules fit. The same object also makes the bare
  // session action case fit nothing.
  const char* counts = R"({"known": 0, "unknown": 0, "unsupported": 0})";
  // Cases are grouped by the rule they reach. Several of them probe overlaps: tree versus list,
  // with and without "issues", and events without an owner.
  const Case cases[] = {
      {"resource tree wins over a list", R"({"resource_type": "resources", "items": []})", "tree resources"},
      {"resource list", R"({"resource_type": "policy", "items": []})", "tree policy list"},
      {"resource show", R"({"resource_type": "policy", "resource": {"policy_id": "p"}})", "tree policy p"},
      {"one-resource check without issues",
       R"({"resource_type": "policy", "policy_id": "p", "ok": true, "issues_count": 0})",
       "line(bold green): 检查结果：全部通过"},
      {"check with issues is the whole-tree summary", R"({"resource_type": "policy", "issues_count": 0, "issues": []})",
       "line(bold green): 检查结果：全部通过"},
      {"session list", R"({"sessions": [], "count": 0})", "table sessions "},
      {"issues alone, even null", R"({"issues": null})", "line(bold green): 检查结果：全部通过"},
      {"create with two empty arrays", R"({"bindings": [], "conflicts": []})", "table session created "},
      {"create with conflicts and no bindings", R"({"conflicts": [{}], "bindings": null})",
       "table session create blocked "},
      {"empty conflicts without bindings fit nothing", R"({"conflicts": []})", ""},
      {"session status", R"({"session": null, "policies": [{"policy_id": "p"}], "counts": {"lagging": 0}})",
       "table policies "},
      {"session query", std::string(R"({"session": {"stage_goal": "A"}, "policies": [], "counts": )") + counts + "}",
       "table session query "},
      {"params export", R"({"toml_text": "a = 1", "policies_count": 1})", "panel params"},
      {"params import", R"({"changed_count": 0, "unchanged_count": 0, "changed": []})",
       "line(bold green): 参数校验：通过"},
      {"policy status", R"({"policy": {"policy_id": "p"}, "owners": {}})", "table policy "},
      {"policy query", R"({"current": {}, "query_supported": false, "policy_id": "p", "counts": {}})",
       "table policy query "},
      {"policy monitor", R"({"policy_id": "p", "steps": [], "initial_state": "A", "final_state": "A", "counts": {}})",
       "table policy monitor "},
      {"profile query", std::string(R"({"profile_id": "p", "policies": [], "counts": )") + counts + "}",
       "table profile query "},
      {"target query", std::string(R"({"target_id": "t", "profiles": [], "counts": )") + counts + "}",
       "table target query "},
      {"events of a session", R"({"events": [], "session_id": "s"})", "line: 没有事件"},
      {"events without an owner go on to the action test", R"({"events": [], "counts": {}})", "table session action "},
      {"session action", R"({"session_id": "s", "failed_policy_id": null, "counts": {}})", "table session action "},
      {"action with query counts is not an action", std::string(R"({"session_id": "s", "counts": )") + counts + "}",
       ""},
      {"empty data", "{}", ""},
  };
  // Each case gets a fresh console, so dumps from earlier cases do not leak. SCOPED_TRACE puts the
  // case name on any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingConsole console;
    const bool drawn = render_data_summary(J(c.data), console, {}, true);
    // The return value must agree with the expectation: true exactly when a first line is
    // expected.
    EXPECT_EQ(drawn, !c.first.empty());
    EXPECT_EQ(first_drawn(console.dump()), c.first);
  }
}

TEST(SummaryDispatchTest, FailedAnswersByShape) {
  // This differs from the ok test's counts only in "unsupported" being 1.
  const char* counts = R"({"known": 0, "unknown": 0, "unsupported": 1})";
  // The failed cases show the shorter table: ok-only shapes and empty conflicts draw nothing, and
  // a present "session" is not taken as missing.
  const Case cases[] = {
      {"a failed answer never reaches the ok shapes", R"({"resource_type": "resources"})", ""},
      {"one-resource check", R"({"resource_type": "target", "target_id": "t", "ok": false, "issues_count": 1})",
       "line(bold red): 检查结果：发现问题"},
      {"tree check with issues", R"({"ok": false, "issues_count": 1, "issues": [], "resource_type": "target"})",
       "line(bold red): 检查结果：发现问题"},
      {"conflicts", R"({"conflicts": [{"policy_id": "p"}]})", "table session create blocked "},
      {"empty conflicts fit nothing", R"({"conflicts": []})", ""},
      {"query shape before the action shape",
       std::string(R"({"failed_policy_id": "p", "policies": [], "counts": )") + counts + "}", "table query summary "},
      {"missing session", R"({"session": null, "session_id": "s9"})", "table session "},
      {"session present is not missing", R"({"session": {}, "session_id": "s9"})", ""},
      {"failed stage action", R"({"session_id": "s", "failed_policy_id": "p", "counts": {"failed": 1}})",
       "table session action "},
      {"daemon unavailable hint", R"({"hint": "start the service"})", ""},
      {"empty data", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingConsole console;
    const bool drawn = render_data_summary(J(c.data), console, {}, false);
    EXPECT_EQ(drawn, !c.first.empty());
    EXPECT_EQ(first_drawn(console.dump()), c.first);
  }
}

// The second call shows a null "session_id" leaving only the "status" column.
TEST(SummaryDispatchTest, MissingSessionTable) {
  EXPECT_EQ(testing::recorded(
                [](Console& c) { render_error_data_summary(J(R"({"session": null, "session_id": "s9"})"), c); }),
            std::vector<std::string>{"table session [session | status]\n  [s9 | not found]"});
  EXPECT_EQ(testing::recorded(
                [](Console& c) { render_error_data_summary(J(R"({"session": null, "session_id": null})"), c); }),
            std::vector<std::string>{"table session [status]\n  [not found]"});
}

// The data carries its own progress, naming "from-answer", while the live list names "from-live".
// The same data drawn in both modes tells which source each mode uses.
TEST(SummaryDispatchTest, LiveProgressReachesOnlyTheOkActionSummary) {
  const Json data = J(R"({"session_id": "s", "failed_policy_id": "p", "counts": {},
      "progress": [{"stage": "apply", "policy_id": "from-answer", "status": "failed"}]})");
  const std::vector<ProgressEnvelope> live = {{"r", "apply", "from-live", "ok", ""}};
  testing::RecordingConsole ok_console;
  render_data_summary(data, ok_console, live, true);
  // Exactly two records are expected. The second holds the progress rows searched below.
  ASSERT_EQ(ok_console.dump().size(), 2u);
  EXPECT_NE(ok_console.dump()[1].find("from-live"), std::string::npos);
  testing::RecordingConsole failed_console;
  // The failed mode reads the answer's progress even though live envelopes are passed in.
  render_data_summary(data, failed_console, live, false);
  ASSERT_EQ(failed_console.dump().size(), 2u);
  EXPECT_NE(failed_console.dump()[1].find("from-answer"), std::string::npos);
}

}  // namespace
}  // namespace vorn_cli::render
