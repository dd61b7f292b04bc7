/*
 * Tests LoadPolicy and CheckScriptPath against a real directory tree from the resource tree
 * fixture. Each policy case starts from the fixture's policy.toml text and rewrites it with
 * literal string edits. It then parses both TOML texts into JSON and loads them into a fresh or
 * passed-in catalog. Results are compared as rendered issue lines, relative to a directory, and by
 * catalog size or record fields, so a case states both what is reported and whether a record was
 * entered.
 */
#include "resources/policy_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "resources/toml_json.h"
#include "resource_tree_fixture.h"

namespace vorn_policy::resources {
namespace {

namespace fs = std::filesystem;
using testing::IssueLines;
using Edits = std::vector<std::pair<std::string, std::string>>;

// A schema whose root type is written with a capital letter, which v1 refuses. kSchemaIssue is the
// issue line this yields on params.schema.toml.
const std::string kBadSchema = "type = \"Object\"\nadditionalProperties = false\n[properties]\n";
constexpr const char* kSchemaIssue = "params.schema.toml|INVALID_SCHEMA|root.type: v1 requires root type == \"object\"";

// Applies each edit once, to its first match, in order, so a later edit sees the text that earlier
// ones produced. A missing target fails the test rather than letting a case run on unedited text.
std::string Edit(std::string text, const Edits& edits) {
  for (const auto& [from, to] : edits) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "fixture edit not found: " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

struct Loaded {
  IssueList issues;
  Catalog catalog;
};

// Runs LoadPolicy on policies/<dir> of `tree` with the given documents.
Loaded Load(const testing::ResourceTree& tree, const std::string& dir, const std::string& policy_text,
            const std::string& schema_text, Catalog catalog = {}) {
  // A parse failure is already reported by the EXPECTs. Returning the empty result keeps
  // LoadPolicy from being handed a document that failed to parse.
  Loaded out{{}, std::move(catalog)};
  fs::path policy_dir = tree.root() / "policies" / dir;
  TomlJsonResult doc = ParseTomlTextAsJson(policy_text, "policy.toml");
  TomlJsonResult schema = ParseTomlTextAsJson(schema_text, "params.schema.toml");
  EXPECT_TRUE(doc.ok()) << doc.status().message();
  EXPECT_TRUE(schema.ok()) << schema.status().message();
  if (!doc.ok() || !schema.ok()) return out;
  LoadPolicy(out.issues, tree.root(), policy_dir / "policy.toml", policy_dir, *doc, *schema, out.catalog);
  return out;
}

// record says whether the catalog should hold the policy afterwards. Expected lines may use <dir>
// for the policy directory's absolute path.
struct Case {
  const char* name;
  Edits edits;
  std::string schema = std::string(testing::kSchemaToml);
  std::vector<std::string> expected;  // relative to the policy directory
  bool record = true;
};

TEST(LoadPolicyTest, IssuesAndRecordTable) {
  // Several cases also break things past the field under test, such as an absolute apply path or
  // kBadSchema, to prove nothing after a stopping fault is reported. Others show that a fault does
  // not stop. The order of lines follows the order in which issues are found.
  const Case cases[] = {
      {"clean", {}, std::string(testing::kSchemaToml), {}, true},
      {"no policy_id stops before schema and scripts",
       {{"policy_id = \"fw\"\n", ""}, {"apply = \"apply.sh\"", "apply = \"/abs\""}},
       kBadSchema,
       {"policy.toml|MISSING_FIELD|缺少 policy_id 或类型不正确"},
       false},
      {"api_version issue comes first and does not stop",
       {{"api_version = \"vorn.policy/v1\"\n", ""}, {"policy_id = \"fw\"\n", ""}},
       std::string(testing::kSchemaToml),
       {"policy.toml|MISSING_FIELD|缺少 api_version 或类型不正确",
        "policy.toml|MISSING_FIELD|缺少 policy_id 或类型不正确"},
       false},
      {"policy_id of integer kind counts as missing",
       {{"policy_id = \"fw\"", "policy_id = 7"}},
       std::string(testing::kSchemaToml),
       {"policy.toml|MISSING_FIELD|缺少 policy_id 或类型不正确"},
       false},
      {"upper-case id is invalid and mismatched, record still built",
       {{"policy_id = \"fw\"", "policy_id = \"Base\""}},
       std::string(testing::kSchemaToml),
       {"policy.toml|INVALID_ID|policy_id 字符集不合法", "policy.toml|POLICY_ID_MISMATCH|policy_id 必须与目录名一致"},
       true},
      {"missing name and version keep checking but build no record",
       {{"name = \"Policy fw\"\n", ""}, {"version = \"1.0.0\"\n", ""}, {"apply.sh", "gone.sh"}},
       kBadSchema,
       {"policy.toml|MISSING_FIELD|缺少 name 或类型不正确", "policy.toml|MISSING_FIELD|缺少 version 或类型不正确",
        "policy.toml|MISSING_FILE|脚本文件不存在: <dir>/gone.sh", kSchemaIssue},
       false},
      {"capabilities not a table",
       {{"[capabilities]\nquery = true\nmonitor = true\n", ""}, {"version = \"1.0.0\"\n", "version = \"1\"\ncapabilities = true\n"}},
       std::string(testing::kSchemaToml),
       {"policy.toml|MISSING_FIELD|缺少 [capabilities] 表"},
       false},
      {"capabilities.query a string stops before monitor is looked at",
       {{"query = true\nmonitor = true", "query = \"yes\""}},
       std::string(testing::kSchemaToml),
       {"policy.toml|INVALID_FIELD_TYPE|capabilities.query 必须是 bool"},
       false},
      {"capabilities.monitor missing",
       {{"query = true\nmonitor = true", "query = true"}},
       std::string(testing::kSchemaToml),
       {"policy.toml|INVALID_FIELD_TYPE|capabilities.monitor 必须是 bool"},
       false},
      {"scripts missing",
       {{"[scripts]\n", "[other]\n"}},
       std::string(testing::kSchemaToml),
       {"policy.toml|MISSING_FIELD|缺少 [scripts] 表"},
       false},
      {"a required script key missing stops before paths and schema",
       {{"apply = \"apply.sh\"\n", ""}, {"verify.sh", "/abs"}},
       kBadSchema,
       {"policy.toml|MISSING_FIELD|scripts 必须包含 pre_check/backup/apply/verify/rollback"},
       false},
      {"query capability without query script",
       {{"query = \"query.sh\"\n", ""}},
       std::string(testing::kSchemaToml),
       {"policy.toml|MISSING_FIELD|capabilities.query=true 时必须提供 scripts.query"},
       true},
      {"query script without capability is refused and not checked",
       {{"query = true", "query = false"}, {"query.sh", "nowhere.sh"}},
       std::string(testing::kSchemaToml),
       {"policy.toml|INVALID_FIELD|capabilities.query=false 时禁止提供 scripts.query"},
       true},
      {"monitor table without monitor capability",
       {{"monitor = true", "monitor = false"}},
       std::string(testing::kSchemaToml),
       {"policy.toml|INVALID_FIELD|capabilities.monitor=false 时禁止提供 [monitor] 表"},
       true},
      {"monitor integer without monitor capability",
       {{"monitor = true", "monitor = false"}, {"[monitor]\ndefault_interval_sec = 60\n", ""},
        {"version = \"1.0.0\"\n", "version = \"1\"\nmonitor = 5\n"}},
       std::string(testing::kSchemaToml),
       {"policy.toml|INVALID_FIELD|capabilities.monitor=false 时禁止提供 [monitor] 表"},
       true},
      {"monitor integer with monitor capability is accepted",
       {{"[monitor]\ndefault_interval_sec = 60\n", ""}, {"version = \"1.0.0\"\n", "version = \"1\"\nmonitor = 5\n"}},
       std::string(testing::kSchemaToml),
       {},
       true},
      {"absolute and dot-dot script paths",
       {{"apply = \"apply.sh\"", "apply = \"/usr/bin/true\""}, {"verify = \"verify.sh\"", "verify = \"x/../verify.sh\""}},
       std::string(testing::kSchemaToml),
       {"policy.toml|INVALID_PATH|scripts.apply 必须是安全的相对路径（禁止绝对路径与 ..）",
        "policy.toml|INVALID_PATH|scripts.verify 必须是安全的相对路径（禁止绝对路径与 ..）"},
       true},
      {"dot components, the directory itself and names with two dots",
       {{"apply = \"apply.sh\"", "apply = \"./apply.sh\""}, {"verify = \"verify.sh\"", "verify = \".\""},
        {"backup = \"backup.sh\"", "backup = \"a..b\""}},
       std::string(testing::kSchemaToml),
       {"policy.toml|MISSING_FILE|脚本文件不存在: <dir>/a..b", "policy.toml|UNSAFE_SCRIPT|脚本文件不是普通文件: <dir>"},
       true},
      {"script name holding a NUL byte cannot exist",
       {{"apply = \"apply.sh\"", "apply = \"apply.sh\\u0000tail\""}},
       std::string(testing::kSchemaToml),
       {std::string("policy.toml|MISSING_FILE|脚本文件不存在: <dir>/apply.sh") + '\0' + "tail"},
       true},
      {"schema fault lands on the schema file",
       {},
       kBadSchema,
       {kSchemaIssue},
       true},
      {"interval as float", {{"= 60", "= 60.0"}}, std::string(testing::kSchemaToml),
       {"policy.toml|INVALID_FIELD_TYPE|monitor.default_interval_sec 必须是整数秒"}, true},
      {"interval as string", {{"= 60", "= \"60\""}}, std::string(testing::kSchemaToml),
       {"policy.toml|INVALID_FIELD_TYPE|monitor.default_interval_sec 必须是整数秒"}, true},
      {"interval above 32 bits is refused, not wrapped", {{"= 60", "= 4294967356"}}, std::string(testing::kSchemaToml),
       {"policy.toml|INVALID_FIELD_TYPE|monitor.default_interval_sec 必须是整数秒"}, true},
      {"interval below 32 bits is refused", {{"= 60", "= -2147483649"}}, std::string(testing::kSchemaToml),
       {"policy.toml|INVALID_FIELD_TYPE|monitor.default_interval_sec 必须是整数秒"}, true},
      {"interval issue is not reached without a name",
       {{"= 60", "= 1.5"}, {"name = \"Policy fw\"\n", ""}},
       std::string(testing::kSchemaToml),
       {"policy.toml|MISSING_FIELD|缺少 name 或类型不正确"},
       false},
  };
  // One tree serves every case: each load parses fresh text against the same policy directory and
  // starts with an empty catalog, so no case sees another's result.
  testing::ResourceTree tree;
  tree.AddPolicy("fw");
  const fs::path dir = tree.root() / "policies" / "fw";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded loaded = Load(tree, "fw", Edit(testing::PolicyToml("fw"), c.edits), c.schema);
    std::vector<std::string> expected;
    for (std::string line : c.expected) {
      std::size_t at = line.find("<dir>");
      // 5 is the length of <dir>. Only the first occurrence is replaced, and no expected line
      // holds more than one.
      if (at != std::string::npos) line.replace(at, 5, dir.string());
      expected.push_back(line);
    }
    // IssueLines renders each issue relative to dir, so policy.toml and params.schema.toml appear
    // without the tree's root.
    EXPECT_EQ(IssueLines(loaded.issues, dir), expected);
    EXPECT_EQ(loaded.catalog.policies.size(), c.record ? 1u : 0u);
  }
}

// The fixture as written must load without issues, and every field must be carried into the
// record. Scripts keep their relative text, and policy_dir is the directory passed in.
TEST(LoadPolicyTest, RecordFields) {
  testing::ResourceTree tree;
  tree.AddPolicy("fw");
  Loaded loaded = Load(tree, "fw", testing::PolicyToml("fw"), std::string(testing::kSchemaToml));
  ASSERT_TRUE(loaded.issues.empty());
  const Policy& p = loaded.catalog.policies.at("fw");
  EXPECT_EQ(p.policy_id, "fw");
  EXPECT_EQ(p.name, "Policy fw");
  EXPECT_EQ(p.version, "1.0.0");
  EXPECT_TRUE(p.capability_query);
  EXPECT_TRUE(p.capability_monitor);
  EXPECT_EQ(p.scripts.apply, "apply.sh");
  EXPECT_EQ(p.scripts.query, fs::path("query.sh"));
  EXPECT_EQ(p.monitor_default_interval_sec, 60);
  EXPECT_EQ(p.policy_dir, tree.root() / "policies" / "fw");
  EXPECT_EQ(p.params_schema.at("type"), "object");
}

TEST(LoadPolicyTest, IntervalValuesKeptAsWritten) {
  testing::ResourceTree tree;
  tree.AddPolicy("fw");
  // Both bounds of the 32-bit range are accepted. The lowest is written as -2147483647 - 1 because
  // 2147483648 alone does not fit an int, so negating it would give a wider type.
  const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
      {"0", 0}, {"-5", -5}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}};
  for (const auto& [literal, expected] : cases) {
    Loaded loaded = Load(tree, "fw", Edit(testing::PolicyToml("fw"), {{"= 60", std::string("= ") + literal}}),
                         std::string(testing::kSchemaToml));
    EXPECT_TRUE(loaded.issues.empty()) << literal;
    ASSERT_EQ(loaded.catalog.policies.size(), 1u);
    EXPECT_EQ(loaded.catalog.policies.at("fw").monitor_default_interval_sec, expected) << literal;
  }
  // Without capability the interval is not read at all.
  Loaded off = Load(tree, "fw",
                    Edit(testing::PolicyToml("fw"), {{"monitor = true", "monitor = false"},
                                                     {"[monitor]\ndefault_interval_sec = 60\n", ""}}),
                    std::string(testing::kSchemaToml));
  // Removing the [monitor] table as well keeps ReadScripts from refusing it, so the load is clean.
  EXPECT_TRUE(off.issues.empty());
  EXPECT_FALSE(off.catalog.policies.at("fw").monitor_default_interval_sec);
  EXPECT_FALSE(off.catalog.policies.at("fw").capability_monitor);
}

// The first policy sits in a directory named fw-base but declares fw_base: it gets the mismatch
// issue and is still keyed by fw_base. The second, in a matching directory, is then a duplicate.
// It is reported on its own file, and the catalog keeps the first record, as policy_dir shows.
TEST(LoadPolicyTest, MismatchedDirectoryKeysByIdAndLaterDuplicateIsDropped) {
  testing::ResourceTree tree;
  tree.AddPolicy("fw-base", testing::PolicyToml("fw_base"));
  tree.AddPolicy("fw_base");
  Loaded first = Load(tree, "fw-base", testing::PolicyToml("fw_base"), std::string(testing::kSchemaToml));
  EXPECT_EQ(IssueLines(first.issues, tree.root()),
            std::vector<std::string>{"policies/fw-base/policy.toml|POLICY_ID_MISMATCH|policy_id 必须与目录名一致"});
  ASSERT_TRUE(first.catalog.policies.contains("fw_base"));

  // The first load's catalog is handed on, so both policies count as one load.
  Loaded second = Load(tree, "fw_base", testing::PolicyToml("fw_base"), std::string(testing::kSchemaToml),
                       std::move(first.catalog));
  EXPECT_EQ(IssueLines(second.issues, tree.root()),
            std::vector<std::string>{"policies/fw_base/policy.toml|DUPLICATE_POLICY_ID|policy_id 重复: fw_base"});
  EXPECT_EQ(second.catalog.policies.at("fw_base").policy_dir, tree.root() / "policies" / "fw-base");
}

// Drives CheckScriptPath directly with links, a directory, a non-executable file and a
// world-writable one inside the policy directory. A link to the fixture's apply.sh draws no issue.
TEST(CheckScriptPathTest, EachRefusalIsOneIssueOnThePolicyFile) {
  testing::ResourceTree tree;
  tree.AddPolicy("fw");
  const fs::path dir = tree.root() / "policies" / "fw";
  fs::create_symlink("apply.sh", dir / "good-link");
  fs::create_symlink("nowhere", dir / "dangling");
  // loop points at itself, so resolving it fails with ELOOP.
  fs::create_symlink("loop", dir / "loop");
  fs::create_directories(dir / "sub");
  testing::WriteFile(dir / "plain.txt", "not executable");
  // A chmod after writing sets the mode exactly, whatever the file creation mask, so group and
  // others can write the file.
  testing::WriteScript(dir / "open.sh", "exit 0\n");
  ::chmod((dir / "open.sh").c_str(), 0777);

  IssueList issues;
  // No judge is passed, so each call runs CheckScriptFileSafety against the tree root.
  ScriptCheckContext context{issues, dir / "policy.toml", dir, tree.root()};
  CheckScriptPath(context, "apply", "good-link");
  EXPECT_TRUE(issues.empty());

  // Each refused path adds exactly one issue, so the lines match this list one to one.
  // plain.txt/child counts as missing, since a regular file cannot have a child.
  for (const char* refused : {"dangling", "plain.txt/child", "loop", "sub", "plain.txt", "open.sh"}) {
    CheckScriptPath(context, "apply", refused);
  }
  std::vector<std::string> lines;
  for (const Issue& issue : issues) {
    // Every issue is recorded on the policy file, never on the script.
    EXPECT_EQ(issue.path, dir / "policy.toml");
    lines.push_back(issue.code + "|" + issue.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "MISSING_FILE|脚本文件不存在: " + (dir / "dangling").string(),
                       "MISSING_FILE|脚本文件不存在: " + (dir / "plain.txt/child").string(),
                       // A loop is neither there nor missing: reported with the system's reason.
                       "IO_ERROR|无法检查脚本文件: " + (dir / "loop").string() + ": " + base::ErrnoText(ELOOP),
                       "UNSAFE_SCRIPT|脚本文件不是普通文件: " + (dir / "sub").string(),
                       "UNSAFE_SCRIPT|脚本文件不可执行: " + (dir / "plain.txt").string(),
                       "UNSAFE_SCRIPT|脚本文件可被组或其他用户写入: " + (dir / "open.sh").string(),
                   }));
}

}  // namespace
}  // namespace vorn_policy::resources
