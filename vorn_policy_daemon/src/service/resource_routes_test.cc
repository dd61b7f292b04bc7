/*
 * Exercises the resource requests end to end against temporary resource trees. A clean tree with
 * two policies, one profile and two targets backs a table of request cases. Each case is checked
 * for status, code and message, and for compact data where one is given. Other tests add a broken
 * profile to show that the tree's issues take precedence over the request data, and they also
 * cover a missing root, an empty tree and an unknown pair refused by the packet handler. The last
 * tests fix the byte ordering and the nested shapes of the views.
 */
#include "service/resource_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/dispatch.h"
#include "service/resource_views.h"
#include "service/route_table.h"
#include "resource_tree_fixture.h"

namespace vorn_policy::service {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Two policies (one with query and monitor interval, one with neither), a
// profile binding both, and two targets, one naming the profile twice.
void BuildCleanTree(testing::ResourceTree& tree) {
  // fw keeps the fixture's default policy text, which has query and monitor enabled.
  tree.AddPolicy("fw");
  std::string ssh = testing::PolicyToml("ssh");
  // The fixture text must contain this exact pair of lines; if find returned npos, replace would
  // throw std::out_of_range.
  const std::string caps = "query = true\nmonitor = true";
  ssh.replace(ssh.find(caps), caps.size(), "query = false\nmonitor = false");
  // Removes the query script line; 19 is the length of that line, newline included.
  ssh.erase(ssh.find("query = \"query.sh\"\n"), 19);
  // Erases from the [monitor] table to the end of the text, which drops the monitor interval along
  // with anything that follows it.
  ssh.erase(ssh.find("[monitor]"));
  tree.AddPolicy("ssh", ssh);
  // The [params.fw] table gives fw a params override of mode "x", which the profile view shows;
  // ssh gets none.
  tree.AddProfile("base.toml", testing::ProfileToml("base", {"fw", "ssh"}) + "[params.fw]\nmode = \"x\"\n");
  // Naming base twice is still a clean tree; the duplicate is kept, not merged.
  tree.AddTarget("web.toml", testing::TargetToml("web", {"base", "base"}));
  tree.AddTarget("db.toml", testing::TargetToml("db", {"base"}));
}

// Uses a fixed id so every answer can be checked to echo "req-1".
FinalResponse Ask(const fs::path& root, std::string module, std::string action, Json data = Json::object()) {
  RequestFields request;
  request.id = "req-1";
  request.module = std::move(module);
  request.action = std::move(action);
  request.data = std::move(data);
  return AnswerResourceRoute(request, root);
}

// The resource requests are rows that need neither the store nor the mutex.
TEST(ResourceRoutesTest, AreRowsOfTheRouteTable) {
  // Each row gives a module, an action, and whether FindRoute returns a route that uses neither
  // the store nor the lock. resources.show, the query pairs, sessions and unknown names are not
  // resource rows.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"resources", "list", true},  {"resources", "check", true},  {"resources", "show", false},
      {"targets", "list", true},    {"profiles", "show", true},    {"policies", "check", true},
      {"policies", "query", false}, {"targets", "query", false},   {"sessions", "list", false},
      {"policy", "list", false},    {"", "", false},
  };
  for (const auto& [module, action, expected] : cases) {
    const Route* route = FindRoute(module, action);
    // A missing route and a route that needs the store or the lock both count as not being a
    // resource row.
    const bool resource_row = route != nullptr && !route->uses_store && !route->lock;
    EXPECT_EQ(resource_row, expected) << module << "." << action;
  }
}

struct RouteCase {
  const char* module;
  const char* action;
  const char* data;
  bool ok;
  const char* code;
  const char* message;
  const char* expected_data;  // compact JSON, or nullptr to skip
};

TEST(AnswerResourceRouteTest, CleanTreeTable) {
  // Error answers carry an empty object as data. A non-string id counts as missing for show but is
  // written as null for check, and list ignores any id it is given.
  const RouteCase cases[] = {
      {"policies", "show", "{}", false, "MISSING_FIELD", "missing required field: policy_id", "{}"},
      {"policies", "show", "[]", false, "MISSING_FIELD", "missing required field: policy_id", "{}"},
      {"targets", "show", R"({"target_id":7})", false, "MISSING_FIELD", "missing required field: target_id", "{}"},
      {"policies", "show", R"({"policy_id":"nope"})", false, "NOT_FOUND", "policy not found: nope", "{}"},
      {"profiles", "show", R"({"profile_id":"fw"})", false, "NOT_FOUND", "profile not found: fw", "{}"},
      {"targets", "show", R"({"target_id":"base"})", false, "NOT_FOUND", "target not found: base", "{}"},
      {"profiles", "check", "{}", true, "OK", "profile check completed",
       R"({"resource_type":"profile","profile_id":null,"ok":true,"issues_count":0})"},
      {"profiles", "check", R"({"profile_id":"base"})", true, "OK", "profile check completed",
       R"({"resource_type":"profile","profile_id":"base","ok":true,"issues_count":0})"},
      {"profiles", "check", R"({"profile_id":"zzz"})", false, "NOT_FOUND", "profile not found: zzz", "{}"},
      {"targets", "check", R"({"target_id":1})", true, "OK", "target check completed",
       R"({"resource_type":"target","target_id":null,"ok":true,"issues_count":0})"},
      {"policies", "check", R"({"policy_id":"ssh"})", true, "OK", "policy check completed",
       R"({"resource_type":"policy","policy_id":"ssh","ok":true,"issues_count":0})"},
      {"resources", "check", "{}", true, "OK", "resource check completed",
       R"({"ok":true,"issues_count":0,"issues":[],"policies_count":2,"profiles_count":1,"targets_count":2})"},
      {"targets", "list", R"({"target_id":"web"})", true, "OK", "target list loaded", nullptr},
      {"profiles", "list", "{}", true, "OK", "profile list loaded", nullptr},
      {"policies", "list", "{}", true, "OK", "policy list loaded", nullptr},
      {"policies", "show", R"({"policy_id":"fw"})", true, "OK", "policy details loaded", nullptr},
      {"resources", "list", "{}", true, "OK", "resources listed", nullptr},
  };
  // The tree is built once, and each request reloads it from disk.
  testing::ResourceTree tree;
  BuildCleanTree(tree);
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.module) + "." + c.action + " " + c.data);
    FinalResponse response = Ask(tree.root(), c.module, c.action, Json::parse(c.data));
    EXPECT_EQ(response.id, "req-1");
    EXPECT_EQ(response.status.ok(), c.ok);
    // AnswerCode is compared rather than code(); the expected values show it reads "OK" for the
    // successful cases.
    EXPECT_EQ(base::AnswerCode(response.status), c.code);
    EXPECT_EQ(response.status.message(), c.message);
    if (c.expected_data != nullptr) {
      EXPECT_EQ(base::DumpCompact(response.data), c.expected_data);
    }
  }
}

TEST(AnswerResourceRouteTest, BrokenTreeAnswersCheckFailedBeforeReadingData) {
  testing::ResourceTree tree;
  BuildCleanTree(tree);
  // A profile that names an unknown policy id makes the tree unclean, with one issue reported
  // against the profiles directory.
  tree.AddProfile("bad.toml", testing::ProfileToml("bad", {"ghost"}));
  // Expected as path, code and message joined by ": ", with a trailing newline.
  const std::string issue_text =
      (tree.root() / "profiles").string() + ": MISSING_REFERENCE: profile 引用了不存在的 policy_id: ghost\n";
  // The issues view of an unclean tree has no catalog count members.
  const std::string issues_view = R"({"ok":false,"issues_count":1,"issues":[{"path":")" +
                                  (tree.root() / "profiles").string() +
                                  R"(","code":"MISSING_REFERENCE","message":"profile 引用了不存在的 policy_id: ghost"}]})";
  // Routes of every module, including resources.check, which also answers with the issues view
  // here.
  const std::pair<const char*, const char*> routes[] = {
      {"resources", "list"}, {"resources", "check"}, {"policies", "show"},
      {"targets", "list"},   {"profiles", "check"},  {"policies", "list"},
  };
  for (const auto& [module, action] : routes) {
    SCOPED_TRACE(std::string(module) + "." + action);
    // Data that would fail on its own: the tree's issues come first.
    FinalResponse response = Ask(tree.root(), module, action, Json::parse(R"({"policy_id":"nope","profile_id":5})"));
    EXPECT_FALSE(response.status.ok());
    EXPECT_EQ(response.status.code(), "RESOURCE_CHECK_FAILED");
    EXPECT_EQ(response.status.message(), issue_text);
    EXPECT_EQ(base::DumpCompact(response.data), issues_view);
  }
}

TEST(AnswerResourceRouteTest, MissingRootAndEmptyCatalog) {
  testing::TempDir dir;
  // A root that does not exist is an issue too, so even resources.list fails.
  FinalResponse missing = Ask(dir / "nope", "resources", "list");
  EXPECT_EQ(missing.status.code(), "RESOURCE_CHECK_FAILED");
  EXPECT_EQ(missing.status.message(), (dir / "nope").string() + ": MISSING_DIR: 配置目录不存在\n");

  testing::ResourceTree empty;
  // A tree with no resources is clean, and the catalog view keeps all three arrays, each empty.
  FinalResponse listed = Ask(empty.root(), "resources", "list");
  EXPECT_TRUE(listed.status.ok());
  EXPECT_EQ(base::DumpCompact(listed.data), R"({"resource_type":"resources","targets":[],"profiles":[],"policies":[]})");
}

TEST(AnswerResourceRouteTest, UnknownPairIsNotAnswered) {
  testing::ResourceTree tree;
  DaemonContext context;
  context.resources_dir = tree.root();
  std::vector<std::string> sent;
  // Goes through the full packet handler, because AnswerResourceRoute on its own would handle
  // policies.apply as a check.
  HandleRequestPacket(context, R"({"id":"req-1","module":"policies","action":"apply"})",
                      [&sent](std::string_view packet) {
                        sent.emplace_back(packet);
                        return base::OkStatus();
                      });
  // One packet is sent for the refused pair, carrying ok false and the code.
  ASSERT_EQ(sent.size(), 1u);
  const Json response = Json::parse(sent[0]);
  EXPECT_EQ(response["ok"], false);
  EXPECT_EQ(response["code"], "UNKNOWN_ACTION");
}

// Collects each view's id, and writes "null" for a view left null by a dangling reference.
std::vector<std::string> Ids(const Json& views, const char* key) {
  std::vector<std::string> ids;
  for (const Json& v : views) ids.push_back(v.is_null() ? "null" : v.at(key).get<std::string>());
  return ids;
}

TEST(ResourceViewsTest, ListsInByteOrderNestedInFileOrder) {
  testing::ResourceTree tree;
  // The ids differ only in their second byte, and '-' < '1' < '_' < 'b', with "a" first as a
  // prefix, so byte order is a, a-b, a1, a_b, ab.
  for (const char* id : {"ab", "a_b", "a1", "a-b", "a"}) tree.AddPolicy(id);
  tree.AddProfile("p.toml", testing::ProfileToml("p", {"ab", "a", "a_b"}));
  tree.AddTarget("1.toml", testing::TargetToml("web", {"p"}));
  // 2.toml holds db, so db coming before web shows the order is by id, not by file.
  tree.AddTarget("2.toml", testing::TargetToml("db", {"p", "p"}));
  FinalResponse listed = Ask(tree.root(), "resources", "list");
  ASSERT_TRUE(listed.status.ok()) << listed.status.message();
  const Json& data = listed.data;
  EXPECT_EQ(Ids(data.at("policies"), "policy_id"), (std::vector<std::string>{"a", "a-b", "a1", "a_b", "ab"}));
  EXPECT_EQ(Ids(data.at("targets"), "target_id"), (std::vector<std::string>{"db", "web"}));
  const Json& db = data.at("targets").at(0);
  EXPECT_EQ(db.at("profiles_count"), 2);
  EXPECT_EQ(Ids(db.at("profiles"), "profile_id"), (std::vector<std::string>{"p", "p"}));
  const Json& profile = db.at("profiles").at(0);
  EXPECT_EQ(profile.at("policies_count"), 3);
  std::vector<std::string> nested;
  // Inside a profile, policies keep the order the profile lists them in; they are not sorted.
  for (const Json& entry : profile.at("policies")) nested.push_back(entry.at("policy").at("policy_id"));
  EXPECT_EQ(nested, (std::vector<std::string>{"ab", "a", "a_b"}));

  FinalResponse targets = Ask(tree.root(), "targets", "list");
  // A per-module list has the singular resource_type and an items array, instead of the catalog's
  // three arrays.
  EXPECT_EQ(targets.data.at("resource_type"), "target");
  EXPECT_EQ(Ids(targets.data.at("items"), "target_id"), (std::vector<std::string>{"db", "web"}));
}

TEST(ResourceViewsTest, PolicyProfileAndDetailShapes) {
  testing::ResourceTree tree;
  BuildCleanTree(tree);
  resources::LoadResourcesResult loaded = resources::LoadResources(tree.root());
  ASSERT_TRUE(loaded.clean()) << resources::FormatIssues(loaded);
  const resources::Catalog& catalog = *loaded.catalog;

  Json fw = PolicyResourceView(catalog.policies.at("fw"));
  // params_schema is compared as JSON and then removed, so the rest of the view can be checked as
  // a string.
  Json schema = fw.at("params_schema");
  EXPECT_TRUE(base::JsonEquals(schema, catalog.policies.at("fw").params_schema));
  fw.erase("params_schema");
  EXPECT_EQ(base::DumpCompact(fw),
            R"({"policy_id":"fw","name":"Policy fw","description":"a test policy","version":"1.0.0","query":true,)"
            R"("monitor":true,"capabilities":{"query":true,"monitor":true},"scripts":{"pre_check":"pre_check.sh",)"
            R"("backup":"backup.sh","apply":"apply.sh","verify":"verify.sh","rollback":"rollback.sh",)"
            R"("query":"query.sh"},"monitor_default_interval_sec":60})");
  Json ssh = PolicyResourceView(catalog.policies.at("ssh"));
  // ssh lost its query script line and its monitor table, so both show as null, and its
  // capabilities read false.
  EXPECT_TRUE(ssh.at("scripts").at("query").is_null());
  EXPECT_TRUE(ssh.at("monitor_default_interval_sec").is_null());
  EXPECT_EQ(ssh.at("query"), false);
  EXPECT_EQ(ssh.at("capabilities").at("monitor"), false);

  Json base_view = ProfileResourceView(catalog, catalog.profiles.at("base"));
  std::vector<std::string> keys;
  for (const auto& item : base_view.items()) keys.push_back(item.key());
  // The member order of a profile view is fixed.
  EXPECT_EQ(keys, (std::vector<std::string>{"profile_id", "name", "description", "policies_count", "policies"}));
  // fw's override comes from [params.fw]; ssh has none and shows an empty object.
  EXPECT_EQ(base::DumpCompact(base_view.at("policies").at(0).at("params_override")), R"({"mode":"x"})");
  EXPECT_EQ(base::DumpCompact(base_view.at("policies").at(1).at("params_override")), "{}");

  // A record whose nested id is missing is written as null, not a failure.
  resources::Target dangling{"t", "n", "d", {"base", "gone"}};
  // "gone" is not in the catalog, yet the count still includes it.
  Json t = TargetResourceView(catalog, dangling);
  EXPECT_EQ(t.at("profiles_count"), 2);
  EXPECT_TRUE(t.at("profiles").at(1).is_null());

  base::Result<Json> detail = BuildResourceDetailView("targets", "web", catalog);
  ASSERT_TRUE(detail.ok());
  keys.clear();
  for (const auto& item : detail->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"resource_type", "target_id", "resource"}));
  EXPECT_EQ(detail->at("resource").at("target_id"), "web");
  // An unrecognised module is handled as policies, so the lookup reports a missing policy.
  base::Result<Json> missing = BuildResourceDetailView("anything", "x", catalog);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), "NOT_FOUND");
  EXPECT_EQ(missing.status().message(), "policy not found: x");
  // Any module name other than targets or profiles maps to the policy id key.
  EXPECT_EQ(ResourceIdKey("whatever"), "policy_id");
}

}  // namespace
}  // namespace vorn_policy::service
