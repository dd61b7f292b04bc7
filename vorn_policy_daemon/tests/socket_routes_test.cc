// The dispatcher's own routes (resources and sessions.list) through the real
// socket of an in-process daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "daemon_harness.h"

namespace vorn_policy::testing {
namespace {

using base::Json;

// Short form for parsing both request payloads and answers read back from the socket as raw
// strings.
Json Parse(const char* text) { return ParseJsonOrFail(text); }

TEST(SessionsListOverSocket, FreshDatabaseAndPageSizeErrors) {
  InProcessDaemon daemon;
  Json ok = daemon.Request("sessions", "list");
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["code"], "OK");
  EXPECT_EQ(ok["message"], "sessions listed");
  // Comparing the compact dump pins the exact key order of the answer, sessions before count, as
  // well as the empty array.
  EXPECT_EQ(base::DumpCompact(ok["data"]), R"({"sessions":[],"count":0})");

  // Accepted page sizes are -1 and positive values. 0 and -2 are range errors. 2.5, a numeric
  // string and 9223372036854775808 (one past the int64 maximum) are type errors.
  struct Case {
    const char* data;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"page_size":-1})", "OK", "sessions listed"},
      {R"({"page_size":3})", "OK", "sessions listed"},
      {R"({"page_size":0})", "INVALID_FIELD_VALUE", "page_size must be -1 or a positive integer"},
      {R"({"page_size":-2})", "INVALID_FIELD_VALUE", "page_size must be -1 or a positive integer"},
      {R"({"page_size":2.5})", "INVALID_FIELD_TYPE", "page_size must be int64"},
      {R"({"page_size":"10"})", "INVALID_FIELD_TYPE", "page_size must be int64"},
      {R"({"page_size":9223372036854775808})", "INVALID_FIELD_TYPE", "page_size must be int64"},
  };
  for (const auto& c : cases) {
    Json final = daemon.Request("sessions", "list", Parse(c.data));
    EXPECT_EQ(final["code"], c.code) << c.data;
    EXPECT_EQ(final["message"], c.message) << c.data;
    // Only refused requests must carry an empty object as data; the data of accepted ones is not
    // checked here.
    if (std::string(c.code) != "OK") {
      EXPECT_EQ(final["data"], Json::object()) << c.data;
    }
  }
}

TEST(SessionsListOverSocket, BytesAfterANulMakeThePacketInvalid) {
  InProcessDaemon daemon;
  const std::string request = R"({"id":"x","module":"sessions","action":"list"})";
  // A baseline without any NUL gets one OK answer, so the refusals below are caused only by the
  // bytes after the object.
  auto answered = daemon.Exchange(request);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(Parse(answered[0].c_str())["code"], "OK");

  // The length 8 keeps the embedded NUL plus "garbage"; a plain C-string constructor would stop at
  // the NUL and add nothing.
  for (const std::string& packet : {request + std::string("\0garbage", 8), request + std::string(1, '\0')}) {
    // The request is 46 bytes, so the traces read 54 and 47.
    SCOPED_TRACE(packet.size());
    auto refused = daemon.Exchange(packet);
    ASSERT_EQ(refused.size(), 1u);
    // Both packets get the same answer. The error is at column 47, the NUL just past the 46-byte
    // object, so the bytes after it never matter. The id is empty because parsing failed before
    // any id was read.
    EXPECT_EQ(refused[0],
              R"({"id":"","kind":"final","ok":false,"code":"INVALID_JSON","message":"invalid request: parse error )"
              R"(at line 1, column 47: syntax error while parsing value - invalid literal; last read: )"
              R"('\"list\"}<U+0000>'; expected end of input","data":{}})");
  }
}

TEST(ResourceRoutesOverSocket, RootLayouts) {
  InProcessDaemon daemon;
  const auto root = daemon.config().resources_dir;

  // Nothing at the root: exactly one issue.
  Json missing = daemon.Request("resources", "check");
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["code"], "RESOURCE_CHECK_FAILED");
  // The message joins path, code and text with ": " and ends each issue with a newline.
  EXPECT_EQ(missing["message"], root.string() + ": MISSING_DIR: 配置目录不存在\n");
  ASSERT_EQ(missing["data"]["issues_count"], 1);
  EXPECT_EQ(missing["data"]["issues"][0]["message"], "配置目录不存在");

  // An empty root: policies, profiles, targets in that order.
  std::filesystem::create_directories(root);
  Json empty = daemon.Request("resources", "check");
  ASSERT_EQ(empty["data"]["issues_count"], 3);
  // Issues follow this fixed order: policies, profiles, targets.
  const char* expected[] = {"缺少 policies/ 目录", "缺少 profiles/ 目录", "缺少 targets/ 目录"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(empty["data"]["issues"][i]["code"], "MISSING_DIR");
    EXPECT_EQ(empty["data"]["issues"][i]["message"], expected[i]);
  }
  // A tree with issues refuses list/show before looking at the data.
  Json show = daemon.Request("policies", "show", Json::object());
  EXPECT_EQ(show["code"], "RESOURCE_CHECK_FAILED");

  // Three empty directories: a clean, empty catalog.
  for (const char* d : {"policies", "profiles", "targets"}) std::filesystem::create_directories(root / d);
  Json clean = daemon.Request("resources", "check");
  EXPECT_EQ(clean["ok"], true);
  EXPECT_EQ(clean["code"], "OK");
  EXPECT_EQ(clean["message"], "resource check completed");
  EXPECT_EQ(base::DumpCompact(clean["data"]),
            R"({"ok":true,"issues_count":0,"issues":[],"policies_count":0,"profiles_count":0,"targets_count":0})");
  Json list = daemon.Request("resources", "list");
  EXPECT_EQ(list["message"], "resources listed");
  // The list keys run targets, profiles, policies, the reverse of the counts in the check answer.
  EXPECT_EQ(base::DumpCompact(list["data"]), R"({"resource_type":"resources","targets":[],"profiles":[],"policies":[]})");

  Json no_id = daemon.Request("policies", "show", Json::object());
  EXPECT_EQ(no_id["code"], "MISSING_FIELD");
  EXPECT_EQ(no_id["message"], "missing required field: policy_id");
  Json unknown = daemon.Request("policies", "show", Parse(R"({"policy_id":"nope"})"));
  EXPECT_EQ(unknown["code"], "NOT_FOUND");
  EXPECT_EQ(unknown["message"], "policy not found: nope");
  Json check = daemon.Request("profiles", "check", Json::object());
  // Checking profiles without a profile_id still answers, with a null id and no issues.
  EXPECT_EQ(base::DumpCompact(check["data"]),
            R"({"resource_type":"profile","profile_id":null,"ok":true,"issues_count":0})");
}

TEST(ResourceRoutesOverSocket, ExampleTreeIsClean) {
  // The daemon reads the resource tree shipped in the source directory instead of an empty
  // temporary one.
  InProcessDaemon daemon(std::filesystem::path(VORN_SOURCE_DIR) / "examples/resources");
  Json check = daemon.Request("resources", "check");
  EXPECT_EQ(check["ok"], true) << base::DumpCompact(check);
  // Converted to int for a numeric comparison; only the presence of at least one policy is
  // required.
  EXPECT_GT(check["data"]["policies_count"].get<int>(), 0);
  Json list = daemon.Request("policies", "list");
  EXPECT_EQ(list["message"], "policy list loaded");
  EXPECT_EQ(list["data"]["resource_type"], "policy");
}

}  // namespace
}  // namespace vorn_policy::testing
