/*
 * Table tests for loading profiles and targets from a temporary resource tree, plus a test of
 * reader failures and one of the extension rule. Each case writes its files under profiles/ or
 * targets/ and runs the loader on a fresh IssueList and Catalog. It then compares the issues,
 * rendered by IssueLines as root-relative path, code and message joined by bars, and a sorted
 * summary of the catalog. Summaries are sorted because the catalog's maps have no order, while
 * issues are compared in exact order.
 */
#include "resources/profile_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "resource_tree_fixture.h"

namespace vorn_policy::resources {
namespace {

namespace fs = std::filesystem;
using testing::IssueLines;
using Files = std::vector<std::pair<std::string, std::string>>;

// Valid API version, name and description lines; they must come before any [[policies]] or
// [params] header in a case's text, or TOML would place them inside that table.
const std::string kProfileHead = "api_version = \"vorn.profile/v1\"\nname = \"n\"\ndescription = \"d\"\n";
const std::string kTargetHead = "api_version = \"vorn.target/v1\"\nname = \"n\"\ndescription = \"d\"\n";

// "id=policy{params},policy{params}" per profile, in id order.
std::vector<std::string> ProfileSummary(const Catalog& catalog) {
  std::vector<std::string> out;
  for (const auto& [id, profile] : catalog.profiles) {
    std::string line = id + "=";
    for (std::size_t i = 0; i < profile.policies.size(); ++i) {
      if (i) line += ",";
      // params is printed compactly after the id, e.g. web=b{},a{"port":80}.
      line += profile.policies[i].policy_id + base::DumpCompact(profile.policies[i].params);
    }
    out.push_back(line);
  }
  // Sorted because iterating the catalog's map gives no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

// Same form as ProfileSummary, with profile names joined by commas and no params, e.g. web=b,a,b.
std::vector<std::string> TargetSummary(const Catalog& catalog) {
  std::vector<std::string> out;
  for (const auto& [id, target] : catalog.targets) {
    std::string line = id + "=";
    for (std::size_t i = 0; i < target.profiles.size(); ++i) line += (i ? "," : "") + target.profiles[i];
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One table row: files written in the listed order, the expected issue lines in order, and the
// expected sorted summary lines.
struct Case {
  const char* name;
  Files files;
  std::vector<std::string> issues;   // paths relative to the root
  std::vector<std::string> records;  // summary
};

TEST(LoadProfilesTest, Table) {
  // Notable traces: with a = 5 under [params], entry a is dropped but b stays. In the duplicate
  // case a.toml is read first, so b.toml is the duplicate, while c.toml lacks a name, gets no
  // record and so raises no duplicate.
  const Case cases[] = {
      {"entered with entries in file order and their overrides",
       {{"p.toml", "profile_id = \"web\"\n" + kProfileHead +
                       "[[policies]]\npolicy_id = \"b\"\n[[policies]]\npolicy_id = \"a\"\n[params.a]\nport = 80\n"}},
       {},
       {"web=b{},a{\"port\":80}"}},
      {"empty policies array is fine", {{"p.toml", "profile_id = \"web\"\npolicies = []\n" + kProfileHead}}, {}, {"web="}},
      {"no policies key",
       {{"p.toml", "profile_id = \"web\"\n" + kProfileHead}},
       {"profiles/p.toml|MISSING_FIELD|缺少 [[policies]] 列表"},
       {}},
      {"api_version then profile_id",
       {{"p.toml", "name = \"n\"\n"}},
       {"profiles/p.toml|MISSING_FIELD|缺少 api_version 或类型不正确",
        "profiles/p.toml|MISSING_FIELD|缺少 profile_id 或类型不正确"},
       {}},
      {"invalid id still entered",
       {{"p.toml", "profile_id = \"Web\"\npolicies = []\n" + kProfileHead}},
       {"profiles/p.toml|INVALID_ID|profile_id 字符集不合法"},
       {"Web="}},
      {"missing name and description",
       {{"p.toml", "api_version = \"vorn.profile/v1\"\nprofile_id = \"web\"\npolicies = []\n"}},
       {"profiles/p.toml|MISSING_FIELD|缺少 name 或类型不正确",
        "profiles/p.toml|MISSING_FIELD|缺少 description 或类型不正确"},
       {}},
      {"same policy twice keeps the first",
       {{"p.toml", "profile_id = \"web\"\n" + kProfileHead +
                       "[[policies]]\npolicy_id = \"a\"\n[[policies]]\npolicy_id = \"a\"\n[params.a]\nx = 1\n"}},
       {"profiles/p.toml|DUPLICATE_PROFILE_POLICY|profile 重复引用 policy_id: a"},
       {"web=a{\"x\":1}"}},
      {"override that is not a table loses its entry only",
       {{"p.toml", "profile_id = \"web\"\n" + kProfileHead +
                       "[[policies]]\npolicy_id = \"a\"\n[[policies]]\npolicy_id = \"b\"\n[params]\na = 5\n"}},
       {"profiles/p.toml|INVALID_FIELD_TYPE|params.a 必须是 table"},
       {"web=b{}"}},
      {"entry with its own params is removed and its override becomes unknown",
       {{"p.toml", "profile_id = \"web\"\n" + kProfileHead +
                       "[[policies]]\npolicy_id = \"a\"\nparams = {x = 1}\n[params.a]\nx = 2\n"}},
       {"profiles/p.toml|REMOVED_FIELD|policies.params 已移除，请使用 [params.a]",
        "profiles/p.toml|UNKNOWN_PROFILE_PARAMS_POLICY|params 引用了 profile 未声明的 policy_id: a"},
       {"web="}},
      {"top-level params that is not a table",
       {{"p.toml", "profile_id = \"web\"\nparams = \"x\"\n" + kProfileHead + "[[policies]]\npolicy_id = \"a\"\n"}},
       {"profiles/p.toml|INVALID_FIELD_TYPE|params 必须是 table"},
       {"web=a{}"}},
      {"bad elements",
       {{"p.toml", "profile_id = \"web\"\npolicies = [1, {name = \"x\"}, {policy_id = 3}, {policy_id = \"a\"}]\n" +
                       kProfileHead}},
       {"profiles/p.toml|INVALID_FIELD_TYPE|policies 元素必须是 table",
        "profiles/p.toml|MISSING_FIELD|policies.policy_id 缺失或类型不正确",
        "profiles/p.toml|MISSING_FIELD|policies.policy_id 缺失或类型不正确"},
       {"web=a{}"}},
      {"duplicate ids: first file by name wins; a nameless duplicate only misses its name",
       {{"b.toml", "profile_id = \"web\"\npolicies = []\n" + kProfileHead},
        {"a.toml", "profile_id = \"web\"\npolicies = [{policy_id = \"x\"}]\n" + kProfileHead},
        {"c.toml", "api_version = \"vorn.profile/v1\"\nprofile_id = \"web\"\ndescription = \"\"\npolicies = []\n"}},
       {"profiles/b.toml|DUPLICATE_PROFILE_ID|profile_id 重复: web",
        "profiles/c.toml|MISSING_FIELD|缺少 name 或类型不正确"},
       {"web=x{}"}},
      {"only regular files named *.toml are read; hidden ones too",
       {{"notes.txt", "garbage"},
        {"upper.TOML", "garbage"},
        {".toml", "garbage"},
        {".hidden.toml", "profile_id = \"web\"\npolicies = []\n" + kProfileHead}},
       {},
       {"web="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree per case, so files written by one case are never read by another.
    testing::ResourceTree tree;
    for (const auto& [file, text] : c.files) tree.AddProfile(file, text);
    IssueList issues;
    Catalog catalog;
    LoadProfiles(tree.root(), issues, catalog);
    // Compared in order, which also checks that a file's API version issue comes before its field
    // issues.
    EXPECT_EQ(IssueLines(issues, tree.root()), c.issues);
    EXPECT_EQ(ProfileSummary(catalog), c.records);
  }
}

TEST(LoadTargetsTest, Table) {
  // Notable trace: target 1x with the profile API version reports both the mismatch and the id
  // character set, yet is still entered because name and description are present, even though they
  // are empty strings.
  const Case cases[] = {
      {"profiles kept in file order with repeats",
       {{"t.toml", "target_id = \"web\"\nprofiles = [\"b\", \"a\", \"b\"]\n" + kTargetHead}},
       {},
       {"web=b,a,b"}},
      {"empty profiles array",
       {{"t.toml", "target_id = \"web\"\nprofiles = []\n" + kTargetHead}},
       {"targets/t.toml|INVALID_FIELD|profiles 不能为空"},
       {"web="}},
      {"a non-string element is dropped",
       {{"t.toml", "target_id = \"web\"\nprofiles = [\"a\", 1]\n" + kTargetHead}},
       {"targets/t.toml|INVALID_FIELD_TYPE|profiles 必须是 string array"},
       {"web=a"}},
      {"only non-strings",
       {{"t.toml", "target_id = \"web\"\nprofiles = [1, 2]\n" + kTargetHead}},
       {"targets/t.toml|INVALID_FIELD_TYPE|profiles 必须是 string array",
        "targets/t.toml|INVALID_FIELD_TYPE|profiles 必须是 string array", "targets/t.toml|INVALID_FIELD|profiles 不能为空"},
       {"web="}},
      {"default_profile is a removed key; record still entered",
       {{"t.toml", "target_id = \"web\"\ndefault_profile = \"a\"\nprofiles = [\"a\"]\n" + kTargetHead}},
       {"targets/t.toml|REMOVED_FIELD|default_profile 已移除，target.profiles 即为关联 profiles"},
       {"web=a"}},
      {"no api_version, no target_id",
       {{"t.toml", "profiles = [\"a\"]\n"}},
       {"targets/t.toml|MISSING_FIELD|缺少 api_version 或类型不正确",
        "targets/t.toml|MISSING_FIELD|缺少 target_id 或类型不正确"},
       {}},
      {"profiles missing or not an array",
       {{"t.toml", "target_id = \"web\"\n" + kTargetHead}, {"u.toml", "target_id = \"db\"\nprofiles = \"a\"\n" + kTargetHead}},
       {"targets/t.toml|MISSING_FIELD|缺少 profiles 或类型不正确", "targets/u.toml|MISSING_FIELD|缺少 profiles 或类型不正确"},
       {}},
      {"invalid id and wrong api_version still entered",
       {{"t.toml", "api_version = \"vorn.profile/v1\"\ntarget_id = \"1x\"\nname = \"\"\ndescription = \"\"\nprofiles = [\"a\"]\n"}},
       {"targets/t.toml|INVALID_API_VERSION|api_version 不匹配：期望 vorn.target/v1，实际 vorn.profile/v1",
        "targets/t.toml|INVALID_ID|target_id 字符集不合法"},
       {"1x=a"}},
      {"duplicate target id",
       {{"a.toml", "target_id = \"web\"\nprofiles = [\"a\"]\n" + kTargetHead},
        {"b.toml", "target_id = \"web\"\nprofiles = [\"b\"]\n" + kTargetHead}},
       {"targets/b.toml|DUPLICATE_TARGET_ID|target_id 重复: web"},
       {"web=a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResourceTree tree;
    for (const auto& [file, text] : c.files) tree.AddTarget(file, text);
    IssueList issues;
    Catalog catalog;
    LoadTargets(tree.root(), issues, catalog);
    EXPECT_EQ(IssueLines(issues, tree.root()), c.issues);
    EXPECT_EQ(TargetSummary(catalog), c.records);
  }
}

// A parse error and an unsupported local date each yield one issue and no record, a directory
// named dir.toml is skipped silently, and c.toml is still entered, so one bad file does not stop
// the walk.
TEST(LoadProfilesTest, ReaderFailuresArePassedOnPerFile) {
  testing::ResourceTree tree;
  tree.AddProfile("a.toml", "x = = 1\n");
  tree.AddProfile("b.toml", "profile_id = \"web\"\npolicies = []\nwhen = 1979-05-27\n" + kProfileHead);
  tree.AddProfile("c.toml", "profile_id = \"ok\"\npolicies = []\n" + kProfileHead);
  fs::create_directories(tree.root() / "profiles" / "dir.toml");
  IssueList issues;
  Catalog catalog;
  LoadProfiles(tree.root(), issues, catalog);
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].code, "INVALID_TOML");
  // rfind at position 0 checks that the message starts with the file's full path followed by a
  // colon and a space.
  EXPECT_EQ(issues[0].message.rfind((tree.root() / "profiles" / "a.toml").string() + ": ", 0), 0u);
  EXPECT_EQ(issues[1].code, "UNSUPPORTED_TOML_TYPE");
  EXPECT_EQ(issues[1].message, "unsupported TOML type at root.when (type=local_date)");
  EXPECT_EQ(ProfileSummary(catalog), std::vector<std::string>{"ok="});
}

TEST(HasTomlExtensionTest, Table) {
  const std::pair<const char*, bool> cases[] = {{"a.toml", true},    {".toml", false},   {".x.toml", true},
                                                {"a.TOML", false},   {"a.toml.bak", false}, {"toml", false},
                                                {"a..toml", true},   {"a.", false}};
  // Streaming the name labels any failure with its input.
  for (const auto& [name, expected] : cases) EXPECT_EQ(HasTomlExtension(name), expected) << name;
}

}  // namespace
}  // namespace vorn_policy::resources
