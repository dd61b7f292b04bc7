// The parameter document commands, through the client binary against the
// fake daemon: what they read, send, print and write.

#include <gtest/gtest.h>

#include "support/cli_fixture.h"

namespace vorn_cli {
namespace {

using testing::CliTest;
using testing::ProcessOptions;
using testing::ProcessResult;

// A plan that needs no confirmation, with a 64-character signature.
JsonObject plan_data() {
  return JsonObject{{"requires_confirmation", false}, {"plan_signature", std::string(64, 'a')}, {"bindings", Json::array()}};
}

using ParamsImportTest = CliTest;

TEST_F(ParamsImportTest, ValidateSendsOnePlanAndRendersIt) {
  // CRLF line ends in the file must reach the request as LF.
  testing::write_file(dir_.path() / "doc.toml", "a = 1\r\nb = 2\r\n");
  // The daemon rejects the plan, so the exit status is 1, but the request it received can still be
  // checked.
  daemon_.add_final(false, "SCHEMA_VIOLATION", JsonObject::object());
  EXPECT_EQ(cli({"session", "params", "validate", "S1", "--input", (dir_.path() / "doc.toml").string()}).status, 1);
  const JsonObject request = daemon_.request_objects().at(0);
  EXPECT_EQ(request["action"], "import_params");
  EXPECT_EQ(request["data"].dump(),
            R"({"session_id":"S1","toml_text":"a = 1\nb = 2\n","mode":"plan","confirmed":false,"confirmed_plan_signature":""})");
}

TEST_F(ParamsImportTest, StandardInputKeepsItsLineEndsAndMustBeUtf8) {
  daemon_.add_final(true, "OK", plan_data());
  ProcessOptions options;
  // Standard input is not normalised: the CR is still in the request.
  options.stdin_text = "a = 1\r\n";
  EXPECT_EQ(cli({"policy", "params", "validate", "X1", "--input", "-"}, options).status, 0);
  EXPECT_EQ(daemon_.request_objects().at(0)["data"]["toml_text"], "a = 1\r\n");
  // 0xFF never occurs in UTF-8, so the second run ends with status 2 before it sends anything.
  options.stdin_text = "a = \"\xff\"\n";
  const ProcessResult bad = cli({"policy", "params", "validate", "X1", "--input", "-"}, options);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("ERROR: 标准输入必须是 UTF-8 文本：", 0), 0u) << bad.err;
  // Only the first run's request reached the daemon.
  EXPECT_EQ(daemon_.requests().size(), 1u);
}

TEST_F(ParamsImportTest, FileErrorsComeBeforeAnyRequest) {
  // "a = \"caf" is eight bytes, so the Latin-1 0xE9 sits at offset 8.
  testing::write_file(dir_.path() / "latin1.toml", "a = \"caf\xe9\"\n");
  struct Case {
    std::string input;
    std::string error;
  };
  const std::string missing = (dir_.path() / "missing.toml").string();
  const std::string odd = (dir_.path() / "Unused Tokens and Unused Tokens").string();
  const Case cases[] = {
      {missing, "ERROR: 读取文件失败：" + missing + " 没有这个文件或目录\n"},
      {dir_.path().string(), "ERROR: 读取文件失败：" + dir_.path().string() + " 是目录\n"},
      {(dir_.path() / "latin1.toml").string(),
       "ERROR: 文件必须是 UTF-8 文本：" + (dir_.path() / "latin1.toml").string() + " invalid UTF-8 byte 0xe9 at offset 8\n"},
      // Every input error gets the same rewording as the parser's own.
      {odd, "ERROR: 读取文件失败：" + (dir_.path() / "Unrecognized argument(s) and Unrecognized argument(s)").string() +
                " 没有这个文件或目录\n"},
  };
  for (const Case& c : cases) {
    // Validate and import both read the file first, so neither may send a request on a file error.
    for (const char* command : {"validate", "import"}) {
      SCOPED_TRACE(c.input + " " + command);
      const ProcessResult result = cli({"session", "params", command, "S1", "--input", c.input});
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.err, c.error);
    }
  }
  // Across every case and both commands, the daemon received nothing.
  EXPECT_TRUE(daemon_.requests().empty());
}

using ParamsExportTest = CliTest;

// No trailing newline, so the exact comparisons show that nothing is added to the document or
// dropped from it.
const std::string kDocument = "# 参数\n[demo-motd]\nmessage = \"hi\"";

JsonObject export_data() {
  // The desired value 2.0 must keep its ".0" in the JSON output.
  return JsonObject{{"session_id", "S1"},
                    {"toml_text", kDocument},
                    {"policies", JsonObject::array({JsonObject{{"policy_id", "demo-motd"}, {"desired", {{"n", 2.0}}}}})},
                    {"policies_count", 1}};
}

TEST_F(ParamsExportTest, ShowPrintsTheDocumentOrThePoliciesExactly) {
  daemon_.add_final(true, "OK", export_data());
  const ProcessResult toml = cli({"session", "params", "show", "S1", "--policy", "demo-motd"});
  EXPECT_EQ(toml.status, 0);
  EXPECT_EQ(toml.out, kDocument);
  // The --policy value travels as policy_id next to the session id.
  EXPECT_EQ(daemon_.request_objects().back()["data"].dump(), R"({"session_id":"S1","policy_id":"demo-motd"})");

  const ProcessResult json = cli({"policy", "params", "show", "X1", "--format", "json"});
  EXPECT_EQ(json.out,
            "[\n  {\n    \"policy_id\": \"demo-motd\",\n    \"desired\": {\n      \"n\": 2.0\n    }\n  }\n]\n");
  // An answer with a document but no "policies" prints an empty array.
  daemon_.add_final(true, "OK", JsonObject{{"toml_text", "x"}});
  EXPECT_EQ(cli({"policy", "params", "show", "X1", "--format", "json"}).out, "[]\n");
  EXPECT_NE(cli({"policy", "params", "show", "X1", "--format", "table"}).out, "");
}

TEST_F(ParamsExportTest, ExportWritesTheFileOrStandardOutput) {
  daemon_.add_final(true, "OK", export_data());
  const std::filesystem::path target = dir_.path() / "new" / "dir" / "out.toml";
  const ProcessResult to_file = cli({"session", "params", "export", "S1", "--output", target.string()});
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(testing::read_file(target), kDocument);
  // Writing a file still renders the answer on standard output.
  EXPECT_NE(to_file.out, "");

  const ProcessResult to_stdout = cli({"policy", "params", "export", "X1", "--output", "-"});
  EXPECT_EQ(to_stdout.status, 0);
  // With "-", standard output holds the document and nothing else.
  EXPECT_EQ(to_stdout.out, kDocument);

  // Any other value that begins with a hyphen is a file name.
  ProcessOptions in_dir;
  // The working directory is the temporary one, so the relative "-x.toml" lands there.
  in_dir.cwd = dir_.path();
  EXPECT_EQ(cli({"policy", "params", "export", "X1", "--output", "-x.toml"}, in_dir).status, 0);
  EXPECT_EQ(testing::read_file(dir_.path() / "-x.toml"), kDocument);
}

TEST_F(ParamsExportTest, AnAnswerWithoutADocumentOrAFailedOneLeavesTheFileAlone) {
  const std::filesystem::path target = dir_.path() / "keep.toml";
  testing::write_file(target, "old");
  // An ok answer without toml_text: status 2 and the same message for export and show.
  daemon_.add_final(true, "OK", JsonObject{{"policies", JsonObject::array()}});
  const ProcessResult missing = cli({"session", "params", "export", "S1", "--output", target.string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "ERROR: daemon 响应缺少 toml_text\n");
  EXPECT_EQ(cli({"session", "params", "show", "S1"}).err, "ERROR: daemon 响应缺少 toml_text\n");
  // A failed answer gives status 1; neither this nor the missing document touches the file.
  daemon_.add_final(false, "NOT_FOUND", JsonObject::object());
  EXPECT_EQ(cli({"session", "params", "export", "S1", "--output", target.string()}).status, 1);
  EXPECT_EQ(cli({"session", "params", "show", "S1"}).status, 1);
  EXPECT_EQ(testing::read_file(target), "old");
}

}  // namespace
}  // namespace vorn_cli
