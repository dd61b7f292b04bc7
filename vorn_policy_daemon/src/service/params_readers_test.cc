/*
 * Tests of the parameter readers. Each failure table feeds data through a reader and pins the
 * exact code and message, and the value tests check what a passing request yields. Each case in a
 * table is built to pass every check before the one it targets, so the table order mirrors the
 * order in which the readers check members.
 */
#include "service/params_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace vorn_policy::service {
namespace {

using base::Json;
using params::ParamsImportMode;

Json Parse(const std::string& text) { return testing::ParseJsonOrFail(text); }

struct ReaderCase {
  std::string data;
  std::string code;
  std::string message;
};

template <typename Options>
void ExpectFailures(base::Result<Options> (*reader)(const Json&), const std::vector<ReaderCase>& cases) {
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.data);
    // Each case's data is parsed fresh and passed whole, so the data need not be an object.
    base::Result<Options> r = reader(Parse(c.data));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), c.code);
    EXPECT_EQ(r.status().message(), c.message);
  }
}

TEST(ParamsExportReaders, FailuresInCheckOrder) {
  // The session reader checks session_id before policy_id, so a case with both wrong reports
  // session_id. policy_id may be absent but not null.
  ExpectFailures(&ParseSessionExportParamsOptions,
                 {
                     {"null", "INVALID_REQUEST", "sessions.export_params data must be object"},
                     {"[]", "INVALID_REQUEST", "sessions.export_params data must be object"},
                     {"{}", "MISSING_FIELD", "missing required field: session_id"},
                     {R"({"session_id":1,"policy_id":1})", "INVALID_FIELD_TYPE", "field must be string: session_id"},
                     {R"({"session_id":"s","policy_id":null})", "INVALID_FIELD_TYPE",
                      "field must be string: policy_id"},
                 });
  ExpectFailures(&ParsePolicyExportParamsOptions,
                 {
                     {"[]", "INVALID_REQUEST", "policies.export_params data must be object"},
                     {"{}", "MISSING_FIELD", "missing required field: policy_id"},
                     {R"({"policy_id":false})", "INVALID_FIELD_TYPE", "field must be string: policy_id"},
                 });
}

TEST(ParamsExportReaders, PolicyFilter) {
  struct Case {
    const char* data;
    std::optional<std::string> policy_id;
  };
  // An empty policy_id counts as no filter and gives nullopt, just as when it is absent. The
  // policy export reader instead returns an empty id as it is.
  const Case cases[] = {
      {R"({"session_id":"s"})", std::nullopt},
      {R"({"session_id":"s","policy_id":""})", std::nullopt},
      {R"({"session_id":"s","policy_id":"p1"})", "p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    base::Result<params::ParamsExportOptions> r = ParseSessionExportParamsOptions(Parse(c.data));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->session_id, "s");
    EXPECT_EQ(r->policy_id, c.policy_id);
  }
  base::Result<std::string> empty = ParsePolicyExportParamsOptions(Parse(R"({"policy_id":""})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

// Both import readers check the same members in the same order; only the
// label and the id's key differ.
TEST(ParamsImportReaders, FailuresInCheckOrder) {
  for (const std::string id_key : {"session_id", "policy_id"}) {
    SCOPED_TRACE(id_key);
    const std::string label = id_key == "session_id" ? "sessions.import_params" : "policies.import_params";
    // Holds the id member with a trailing comma, ready to go before the members the later cases
    // add.
    const std::string id = "\"" + id_key + "\":\"x\",";
    // With a mode but no toml_text the case reports toml_text, and with toml_text but no mode it
    // reports mode, so the document is read first. confirmed is then checked before the signature.
    const std::vector<ReaderCase> cases = {
        {"null", "INVALID_REQUEST", label + " data must be object"},
        {"[1]", "INVALID_REQUEST", label + " data must be object"},
        {"{}", "MISSING_FIELD", "missing required field: " + id_key},
        {"{\"" + id_key + "\":null}", "INVALID_FIELD_TYPE", "field must be string: " + id_key},
        {"{" + id + "\"mode\":\"plan\"}", "MISSING_FIELD", "missing required field: toml_text"},
        {"{" + id + "\"toml_text\":[]}", "INVALID_FIELD_TYPE", "field must be string: toml_text"},
        {"{" + id + "\"toml_text\":\"\"}", "MISSING_FIELD", "missing required field: mode"},
        {"{" + id + "\"toml_text\":\"\",\"mode\":1}", "INVALID_FIELD_TYPE", "field must be string: mode"},
        {"{" + id + "\"toml_text\":\"\",\"mode\":\"Plan\"}", "INVALID_FIELD_VALUE", "mode must be plan or execute"},
        {"{" + id + "\"toml_text\":\"\",\"mode\":\" plan\"}", "INVALID_FIELD_VALUE", "mode must be plan or execute"},
        {"{" + id + "\"toml_text\":\"\",\"mode\":\"\"}", "INVALID_FIELD_VALUE", "mode must be plan or execute"},
        {"{" + id + "\"toml_text\":\"\",\"mode\":\"plan\",\"confirmed\":\"true\"}", "INVALID_FIELD_TYPE",
         "field must be bool: confirmed"},
        {"{" + id + "\"toml_text\":\"\",\"mode\":\"plan\",\"confirmed\":1}", "INVALID_FIELD_TYPE",
         "field must be bool: confirmed"},
        {"{" + id + "\"toml_text\":\"\",\"mode\":\"plan\",\"confirmed_plan_signature\":null}", "INVALID_FIELD_TYPE",
         "field must be string: confirmed_plan_signature"},
    };
    if (id_key == "session_id") {
      ExpectFailures(&ParseSessionImportParamsOptions, cases);
    } else {
      ExpectFailures(&ParsePolicyImportParamsOptions, cases);
    }
  }
}

TEST(ParamsImportReaders, Values) {
  // A string is read up to its first NUL, but for the document, which is
  // taken whole; monitor_running is never read.
  const Json data = Parse(
      R"({"session_id":"s\u0000tail","toml_text":"[p]\u0000[q]","mode":"execute\u0000x","confirmed":true,)"
      R"("confirmed_plan_signature":"abc","monitor_running":true,"extra":[1]})");
  base::Result<params::SessionImportParamsOptions> r = ParseSessionImportParamsOptions(data);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->session_id, "s");
  EXPECT_EQ(r->toml_text, std::string("[p]\0[q]", 7));
  EXPECT_EQ(r->mode, ParamsImportMode::kExecute);
  EXPECT_TRUE(r->confirmed);
  EXPECT_EQ(r->confirmed_plan_signature, "abc");
  EXPECT_FALSE(r->monitor_running);

  // With confirmed and confirmed_plan_signature absent, the defaults are false and the empty
  // string.
  base::Result<params::PolicyImportParamsOptions> defaults =
      ParsePolicyImportParamsOptions(Parse(R"({"policy_id":"p","toml_text":"[p]","mode":"plan"})"));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->policy_id, "p");
  EXPECT_EQ(defaults->toml_text, "[p]");
  EXPECT_EQ(defaults->mode, ParamsImportMode::kPlan);
  EXPECT_FALSE(defaults->confirmed);
  EXPECT_EQ(defaults->confirmed_plan_signature, "");
}

}  // namespace
}  // namespace vorn_policy::service
