/*
 * Tests the session and policy parameter exports against the lifecycle fixture's resource tree and
 * store. They check the exact document text, the JSON copy of the parameters, the fields a result
 * carries, a session without policies, and each failure. A failed result must hold only its status
 * and the requested id.
 */
#include "params/params_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "lifecycle_fixture.h"
#include "resources/canonical_json.h"

namespace vorn_policy::params {
namespace {

using store::SessionStatus;

// p1's schema describes its level over two lines; mode has no description.
constexpr const char* kDescribedSchema =
    "type = \"object\"\nadditionalProperties = false\n"
    "[properties.level]\ntype = \"integer\"\ndefault = 1\ndescription = \"How strict\\n(1 to 3)\"\n"
    "[properties.mode]\ntype = \"string\"\ndefault = \"strict\"\ndescription = \"\"\n";

class ParamsExportTest : public testing::LifecycleFixture {
 protected:
  ParamsExportTest() {
    // Giving p1 this schema makes its table open with comment lines. The two-line description of
    // level becomes two comment lines, while mode's empty description adds none.
    testing::WriteFile(tree_.root() / "policies" / "p1" / "params.schema.toml", kDescribedSchema);
  }

  ParamsExportResult ExportSession(const std::string& id, std::optional<std::string> policy_id = std::nullopt) {
    ParamsExportResult result;
    RunSessionExportParams(result, tree_.root(), store_, ParamsExportOptions{id, std::move(policy_id)});
    return result;
  }

  ParamsExportResult ExportPolicy(const std::string& policy_id) {
    ParamsExportResult result;
    RunPolicyExportParams(result, tree_.root(), store_, policy_id);
    return result;
  }
};

TEST_F(ParamsExportTest, SessionDocument) {
  const std::string id = NewSession("web");
  // Driving the session to APPLIED shows in the header as current_status, which is the stage
  // goal's name.
  DriveTo(id, SessionStatus::kApplied);
  const ParamsExportResult r = ExportSession(id);
  ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
  EXPECT_EQ(r.status.message(), "session params exported: " + id);
  EXPECT_EQ(r.toml_text,
            "# vorn-policy-core session parameter export\n"
            "# session_id = \"" + id + "\"\n"
            "# current_status = \"APPLIED\"\n"
            "# target_ids = [\"web\"]\n"
            "# profile_ids = [\"main\"]\n"
            "# policy_ids = [\"p1\", \"p2\", \"p3\"]\n"
            "# Edit policy parameters below, then import this file.\n"
            "# If the session has advanced, import will first plan rollback/replay and ask for confirmation.\n"
            "\n"
            "[p1]\n"
            "# How strict\n"
            "# (1 to 3)\n"
            "level = 1\n"
            "mode = \"strict\"\n"
            "\n"
            "[p2]\n"
            "level = 2\n"
            "mode = \"strict\"\n"
            "\n"
            "[p3]\n"
            "level = 1\n"
            "mode = \"strict\"\n");
  EXPECT_EQ(r.session_id, id);
  EXPECT_EQ(r.policy_id, "");
  EXPECT_EQ(r.target_id, "[\"web\"]");
  EXPECT_EQ(r.profile_id, "[\"main\"]");
  EXPECT_EQ(r.policies_count, 3);
  ASSERT_EQ(r.policies.size(), 3u);
  EXPECT_EQ(r.policies[1].policy_id, "p2");
  EXPECT_EQ(base::DumpCompact(r.policies[1].desired), R"({"level":2,"mode":"strict"})");
  // The expected signature is the SHA-256 hex of the compact stored JSON text.
  EXPECT_EQ(r.policies[1].desired_signature, resources::Sha256Hex(R"({"level":2,"mode":"strict"})"));

  // Limited to one policy, the header lists that one alone.
  const ParamsExportResult one = ExportSession(id, "p2");
  ASSERT_TRUE(one.status.ok());
  EXPECT_EQ(one.policy_id, "p2");
  EXPECT_EQ(one.policies_count, 1);
  EXPECT_NE(one.toml_text.find("# policy_ids = [\"p2\"]\n"), std::string::npos);
  // The first blank line ends the header, so everything after it is the single p2 table.
  EXPECT_EQ(one.toml_text.substr(one.toml_text.find("\n\n") + 2), "[p2]\nlevel = 2\nmode = \"strict\"\n");
}

TEST_F(ParamsExportTest, PolicyDocument) {
  const std::string id = NewSession("solo");
  const ParamsExportResult r = ExportPolicy("p1");
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.status.message(), "policy params exported: p1");
  EXPECT_EQ(r.toml_text,
            "# vorn-policy-core policy parameter export\n"
            "# policy_id = \"p1\"\n"
            "\n"
            "# Edit policy parameters below, then import this file.\n"
            "\n"
            "[p1]\n"
            "# How strict\n"
            "# (1 to 3)\n"
            "level = 1\n"
            "mode = \"strict\"\n");
  EXPECT_EQ(r.policy_id, "p1");
  EXPECT_EQ(r.session_id, "");
  EXPECT_EQ(r.target_id, "");
  EXPECT_EQ(r.profile_id, "");
  EXPECT_EQ(r.policies_count, 1);
}

TEST_F(ParamsExportTest, SessionWithoutPolicies) {
  const std::string id = NewSession("none");
  const ParamsExportResult r = ExportSession(id);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.policies_count, 0);
  EXPECT_TRUE(r.policies.empty());
  EXPECT_NE(r.toml_text.find("# policy_ids = []\n"), std::string::npos);
  // With no owned policies the document ends on the header's trailing blank line, and no table
  // follows.
  EXPECT_EQ(r.toml_text.substr(r.toml_text.size() - 2), "\n\n");  // the header alone
}

TEST_F(ParamsExportTest, Failures) {
  const std::string web = NewSession("web");
  const std::string closed = NewSession("solo");
  store::SessionRow row = Session(closed);
  row.state = store::SessionState::kClosed;
  ASSERT_TRUE(store_.UpdateSession(row).ok());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string session_id;  // empty: a policy export of p1
    std::optional<std::string> filter;
    std::string code;
    std::string message;
  };
  // Cases run in order and their arrangements accumulate. The bad profile written for the
  // tree-issue case is removed in the next case. The p3 record deleted in the filtered case is
  // still missing for the last case, which is why the policy export of p3 fails with
  // POLICY_NOT_ACTIVE.
  const std::vector<Case> cases = {
      {"unknown session", [] {}, "nope", std::nullopt, "SESSION_NOT_FOUND", "session not found: nope"},
      {"closed session", [] {}, closed, std::nullopt, "INVALID_SESSION_STATE", "session is CLOSED: " + closed},
      {"policy of another session", [] {}, web, "p9", "UNKNOWN_POLICY", "policy does not belong to session: p9"},
      {"resource tree with an issue",
       [&] { testing::WriteFile(tree_.root() / "profiles" / "bad.toml", "api_version = 1\n"); }, web, "p1",
       "RESOURCE_CHECK_FAILED", ""},
      {"policy removed from the tree",
       [&] {
         // Removing these files and rewriting the main profile to list only p1 leaves a tree that
         // lacks p2 and p3. p2 is reported because it is the first missing entry in owner order.
         std::filesystem::remove(tree_.root() / "profiles" / "bad.toml");
         std::filesystem::remove(tree_.root() / "profiles" / "two.toml");
         std::filesystem::remove(tree_.root() / "targets" / "pair.toml");
         std::filesystem::remove_all(tree_.root() / "policies" / "p2");
         std::filesystem::remove_all(tree_.root() / "policies" / "p3");
         testing::WriteFile(tree_.root() / "profiles" / "main.toml",
                            "api_version = \"vorn.profile/v1\"\nprofile_id = \"main\"\nname = \"\"\n"
                            "description = \"\"\n[[policies]]\npolicy_id = \"p1\"\n");
       },
       web, std::nullopt, "MISSING_REFERENCE", "policy resource not found: p2"},
      {"filtered, another policy without record",
       [&] { ASSERT_TRUE(store::ExecSql(store_, "DELETE FROM policies_current WHERE policy_id = 'p3';").ok()); },
       web, "p1", "POLICY_NOT_FOUND", "policy live record not found: p3"},
      {"policy without record", [] {}, "", std::nullopt, "POLICY_NOT_ACTIVE", "policy live record not found: p3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // An empty session id selects the policy export of p3.
    const ParamsExportResult r = c.session_id.empty() ? ExportPolicy("p3") : ExportSession(c.session_id, c.filter);
    EXPECT_EQ(r.status.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.status.message(), c.message);
    }
    EXPECT_EQ(r.toml_text, "");
    EXPECT_TRUE(r.policies.empty());
    EXPECT_EQ(r.session_id, c.session_id);
    // A failed session export leaves policy_id empty even when a filter was given.
    EXPECT_EQ(r.policy_id, c.session_id.empty() ? "p3" : "");
  }
}

TEST_F(ParamsExportTest, StoredValueTomlCannotCarry) {
  const std::string id = NewSession("solo");
  // A null value is stored directly; the export then fails and hands out no text.
  ASSERT_TRUE(store_.UpdatePolicyDesired("p1", "sig", R"({"level":null})", 2).ok());
  const ParamsExportResult r = ExportSession(id);
  EXPECT_EQ(r.status.code(), "UNSUPPORTED_PARAM_TYPE");
  EXPECT_EQ(r.status.message(), "desired params contain a value that TOML exchange cannot represent");
  EXPECT_EQ(r.toml_text, "");
}

}  // namespace
}  // namespace vorn_policy::params
