/*
 * Checks the parameter exchange summaries by recording what each render function prints: the
 * export panel, the import plan or result with its per-policy changes and progress, and the
 * field-level change table. Each recorded entry is a one-line text form of a console item, such as
 * a table title with its headers and rows, a panel with its body, or a styled line.
 */
#include "render/params_summaries.h"

#include <gtest/gtest.h>

#include "support/recording_console.h"

namespace vorn_cli::render {
namespace {

using testing::recorded;
using Lines = std::vector<std::string>;

// Builds the answer from literal JSON text so each case reads like the answer the renderer
// receives.
Json J(const std::string& text) { return Json::parse(text); }

// The exported text is shown with its trailing blank lines removed, an empty text becomes a lone
// "-", and a toml_text that is not a string prints nothing at all.
TEST(ParamsSummaryTest, ExportPanel) {
  EXPECT_EQ(recorded([](Console& c) { render_params_toml_summary(J(R"({"toml_text": "# p\n[a]\nx = 1\n\n\n"})"), c); }),
            Lines{"panel params\n# p\n[a]\nx = 1"});
  EXPECT_EQ(recorded([](Console& c) { render_params_toml_summary(J(R"({"toml_text": ""})"), c); }),
            Lines{"panel params\n-"});
  EXPECT_TRUE(recorded([](Console& c) { render_params_toml_summary(J(R"({"toml_text": 5})"), c); }).empty());
}

TEST(ParamsSummaryTest, ImportValidationAndFailure) {
  // The closing line expected after every failed answer, whether or not the answer names a failed
  // action or policy.
  const char* kNote =
      "line(bold yellow): 参数修改未完成。请先处理上面显示的失败动作和 policy，再重新执行 validate 或 import。";
  // Each case gives a name, the answer text and the lines drawn in order. The cases show that a
  // missing ok counts as passed, that only the exact mode "execute" switches the heading from
  // validation to modification, and that the first table names the session or the policy when the
  // answer has one. They also show that a non-object entry in parameter_changes still counts but
  // draws no row, and that a changed policy without field changes gets a line instead of a table.
  // A new value "2222" keeps its quotes because values are shown as JSON.
  testing::expect_drawn(
      render_params_import_summary,
      {
          {"validation with field changes",
           R"({"ok": true, "mode": "plan", "session_id": "s1", "changed_count": 1, "unchanged_count": 2,
           "changed": [{"policy_id": "ssh", "parameter_changes": [{"path": "port", "description": "端口",
             "old_value": 22, "new_value": "2222"}, "x"]}], "plan_signature": "abc"})",
           {"line(bold green): 参数校验：通过", "table params [session | changed policies]\n  [s1 | 1]",
            "table changed policies [policy | changed parameters]\n  [ssh | 2]",
            "table parameter changes: ssh [parameter | description | current | new]\n  [port | 端口 | 22 | \"2222\"]"}},
          {"failed import with progress",
           R"({"ok": false, "mode": "execute", "policy_id": "ssh", "changed_count": 1,
           "unchanged_count": 0, "changed": [{"policy_id": "ssh"}], "failed_action": "apply", "failed_policy_id": "ssh",
           "progress": [{"stage": "apply", "policy_id": "ssh", "status": "failed", "message": "apply failed"}]})",
           {"line(bold red): 参数修改：失败", "table params [policy | changed policies]\n  [ssh | 1]",
            "table changed policies [policy | changed parameters]\n  [ssh | -]",
            "line: ssh: 参数内容有变化；字段级差异需要 daemon 返回 parameter_changes。",
            "table policy progress [action | policy | message]\n  [apply | ssh | apply failed]",
            "table failure [failed action | failed policy]\n  [apply | ssh]", kNote}},
          {"nothing changed, ok missing counts as passed",
           R"({"changed_count": 0, "unchanged_count": 3, "changed": []})",
           {"line(bold green): 参数校验：通过", "table params [changed policies]\n  [0]",
            "line: 没有发现需要修改的参数。"}},
          {"mode compared exactly, failure without ids keeps the note",
           R"({"ok": false, "mode": "Execute", "changed_count": 0, "unchanged_count": 0, "changed": null, "progress": []})",
           {"line(bold red): 参数校验：失败", "table params [changed policies]\n  [0]",
            "line: 没有发现需要修改的参数。", kNote}},
          {"changed elements without objects and ids",
           R"({"changed_count": 2, "unchanged_count": 0,
           "changed": [3, {"parameter_changes": [], "policy_id": null}]})",
           {"line(bold green): 参数校验：通过", "table params [changed policies]\n  [2]",
            "table changed policies [policy | changed parameters]\n  [- | 0]",
            "line: -: 参数内容有变化；字段级差异需要 daemon 返回 parameter_changes。"}},
      });
}

// Values are printed as indented JSON, so an array or object spans several lines inside its cell.
// A missing value shows as null, and a missing path, description or policy id shows as "-". The
// expected old value also leaves out the object's mode member.
TEST(ParamsSummaryTest, ChangeDetailsShowValuesAsJson) {
  EXPECT_EQ(
      recorded([](Console& c) {
        render_parameter_change_details(
            J(R"({"parameter_changes": [{"path": "hosts", "new_value": ["a"]}, {"old_value": {"mode": 1, "b": 2}}]})"),
            c);
      }),
      Lines{"table parameter changes: - [parameter | description | current | new]\n"
            "  [hosts | - | null | [\n  \"a\"\n]]\n"
            "  [- | - | {\n  \"b\": 2\n} | null]"});
}

}  // namespace
}  // namespace vorn_cli::render
