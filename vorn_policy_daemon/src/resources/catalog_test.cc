/*
 * Table tests for the catalog helpers: the exact line format of FormatIssues, the ids
 * IsValidResourceId accepts, the single issue CheckApiVersion records, and that the optional
 * readers return a value only for a member of the matching type. Messages are compared byte for
 * byte, so any change in wording fails here.
 */
#include "resources/catalog.h"

#include <gtest/gtest.h>

namespace vorn_policy::resources {
namespace {

using base::Json;

TEST(FormatIssuesTest, OneLinePerIssueEachEndingInLineFeed) {
  LoadResourcesResult empty;
  EXPECT_EQ(FormatIssues(empty), "");

  LoadResourcesResult result;
  // Paths print as given, absolute or relative, and each issue takes its own line ending in a line
  // feed.
  AddIssue(result.issues, "/r/policies", "MISSING_DIR", "缺少 policies/ 目录");
  AddIssue(result.issues, "rel/targets/t.toml", "INVALID_FIELD", "profiles 不能为空");
  EXPECT_EQ(FormatIssues(result),
            "/r/policies: MISSING_DIR: 缺少 policies/ 目录\n"
            "rel/targets/t.toml: INVALID_FIELD: profiles 不能为空\n");
}

TEST(IsValidResourceIdTest, Table) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Rejected are uppercase, a leading digit, '-' or '_', dots, spaces, non-ASCII bytes and an
  // embedded NUL. A 4096-byte id passes, since no length is checked.
  const Case cases[] = {
      {"a", true},           {"fw-base_2", true},  {"z9", true},       {"", false},
      {"9a", false},         {"-a", false},        {"_a", false},      {"aB", false},
      {"a.b", false},        {"a b", false},       {"caf\xc3\xa9", false}, {std::string("a\0b", 3), false},
      {std::string(4096, 'a'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidResourceId(c.id), c.valid) << c.id;
}

TEST(CheckApiVersionTest, Table) {
  struct Case {
    const char* document;
    const char* code;  // nullptr: no issue
    const char* message;
  };
  const Case cases[] = {
      {R"({"api_version":"vorn.target/v1"})", nullptr, nullptr},
      {R"({})", "MISSING_FIELD", "缺少 api_version 或类型不正确"},
      {R"({"api_version":1})", "MISSING_FIELD", "缺少 api_version 或类型不正确"},
      {R"({"api_version":"vorn.target/v1 "})", "INVALID_API_VERSION",
       "api_version 不匹配：期望 vorn.target/v1，实际 vorn.target/v1 "},
      {R"({"api_version":"vorn.profile/v1"})", "INVALID_API_VERSION",
       "api_version 不匹配：期望 vorn.target/v1，实际 vorn.profile/v1"},
  };
  for (const Case& c : cases) {
    IssueList issues;
    // A non-string api_version gets the same MISSING_FIELD as an absent one, and a trailing space
    // alone already makes a mismatch.
    CheckApiVersion(issues, "t.toml", Json::parse(c.document), "vorn.target/v1");
    if (c.code == nullptr) {
      EXPECT_TRUE(issues.empty()) << c.document;
      continue;
    }
    // Each call records at most one issue, on the path it was given.
    ASSERT_EQ(issues.size(), 1u) << c.document;
    EXPECT_EQ(issues[0].path, "t.toml");
    EXPECT_EQ(issues[0].code, c.code);
    EXPECT_EQ(issues[0].message, c.message);
  }
}

TEST(OptionalFieldTest, OnlyTheRightKindCounts) {
  Json doc = Json::parse(R"({"s":"x","n":7,"a":[1],"o":{"k":1}})");
  EXPECT_EQ(ReadOptionalTextField(doc, "s"), "x");
  EXPECT_FALSE(ReadOptionalTextField(doc, "n"));
  EXPECT_FALSE(ReadOptionalTextField(doc, "missing"));
  // An array in place of an object yields nothing rather than throwing.
  EXPECT_FALSE(ReadOptionalTextField(Json::array(), "s"));
  ASSERT_TRUE(ReadOptionalArrayField(doc, "a"));
  EXPECT_EQ(ReadOptionalArrayField(doc, "a")->size(), 1u);
  EXPECT_FALSE(ReadOptionalArrayField(doc, "o"));
  ASSERT_TRUE(ReadOptionalObjectField(doc, "o"));
  EXPECT_FALSE(ReadOptionalObjectField(doc, "a"));
  EXPECT_FALSE(ReadOptionalObjectField(doc, "missing"));
}

}  // namespace
}  // namespace vorn_policy::resources
