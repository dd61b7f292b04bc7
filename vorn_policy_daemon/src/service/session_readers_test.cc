/*
 * Pins the exact code and message of every rejection for each session reader, along with the order
 * in which the checks fire, by feeding JSON texts through the readers. Each table row holds input
 * text and the expected code and message. Accepted inputs confirm that ids are kept as sent,
 * blanks included, and that optional fields fall back to their defaults.
 */
#include "service/session_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace vorn_policy::service {
namespace {

using base::Json;
using sessions::SessionCloseOptions;
using sessions::SessionCreateOptions;
using sessions::SessionRollbackOptions;

// Lets the case tables hold JSON as text.
Json Parse(const std::string& text) { return testing::ParseJsonOrFail(text); }

// `data` is JSON source text, and `code` is compared as a string against status().code().
struct ReaderCase {
  std::string data;
  std::string code;
  std::string message;
};

// The same checks, in the same order, for every reader that names a session.
TEST(SessionIdReaders, CheckOrderAndTexts) {
  using Reader = base::Result<std::string> (*)(const Json&);
  // These six readers share one signature and one set of checks. Rollback and close return other
  // types and are covered in the close test.
  const std::vector<std::pair<std::string, Reader>> readers = {
      {"sessions.pre_check", &ParseSessionPreCheckOptions}, {"sessions.backup", &ParseSessionBackupOptions},
      {"sessions.apply", &ParseSessionApplyOptions},         {"sessions.verify", &ParseSessionVerifyOptions},
      {"sessions.commit", &ParseSessionCommitOptions},       {"sessions.monitor", &ParseSessionMonitorOptions},
  };
  for (const auto& [name, reader] : readers) {
    // Rows follow the check order: not an object, missing key, wrong kind (null and number alike),
    // empty string.
    const std::vector<ReaderCase> cases = {
        {"null", "INVALID_REQUEST", name + " data must be object"},
        {"[]", "INVALID_REQUEST", name + " data must be object"},
        {"\"s\"", "INVALID_REQUEST", name + " data must be object"},
        {"{}", "MISSING_FIELD", "missing required field: session_id"},
        {"{\"session_id\":null}", "INVALID_FIELD_TYPE", "field must be string: session_id"},
        {"{\"session_id\":7}", "INVALID_FIELD_TYPE", "field must be string: session_id"},
        {"{\"session_id\":\"\"}", "INVALID_FIELD_VALUE", "session_id must be non-empty"},
    };
    for (const ReaderCase& c : cases) {
      base::Result<std::string> r = reader(Parse(c.data));
      EXPECT_FALSE(r.ok()) << name << " " << c.data;
      EXPECT_EQ(r.status().code(), c.code) << name << " " << c.data;
      EXPECT_EQ(r.status().message(), c.message) << name << " " << c.data;
    }
    // A malformed no_rollback beside a valid id must not matter to these readers, and a single
    // blank is a valid id.
    base::Result<std::string> blank = reader(Parse("{\"session_id\":\" \",\"no_rollback\":\"x\"}"));
    ASSERT_TRUE(blank.ok()) << name;
    EXPECT_EQ(*blank, " ");
  }
}

TEST(SessionCloseReader, NoRollbackAfterSessionId) {
  // The second row shows the missing session_id winning over the bad no_rollback, because
  // no_rollback is read only afterwards.
  const std::vector<ReaderCase> cases = {
      {"[]", "INVALID_REQUEST", "sessions.close data must be object"},
      {"{\"no_rollback\":\"true\"}", "MISSING_FIELD", "missing required field: session_id"},
      {"{\"session_id\":\"s\",\"no_rollback\":null}", "INVALID_FIELD_TYPE", "field must be bool: no_rollback"},
      {"{\"session_id\":\"s\",\"no_rollback\":\"true\"}", "INVALID_FIELD_TYPE", "field must be bool: no_rollback"},
  };
  for (const ReaderCase& c : cases) {
    base::Result<SessionCloseOptions> r = ParseSessionCloseOptions(Parse(c.data));
    EXPECT_FALSE(r.ok()) << c.data;
    EXPECT_EQ(r.status().code(), c.code) << c.data;
    EXPECT_EQ(r.status().message(), c.message) << c.data;
  }
  // Without no_rollback the option stays false.
  base::Result<SessionCloseOptions> plain = ParseSessionCloseOptions(Parse("{\"session_id\":\"s1\"}"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->session_id, "s1");
  EXPECT_FALSE(plain->no_rollback);
  base::Result<SessionCloseOptions> discard =
      ParseSessionCloseOptions(Parse("{\"session_id\":\"s1\",\"no_rollback\":true}"));
  ASSERT_TRUE(discard.ok());
  EXPECT_TRUE(discard->no_rollback);

  // Rollback goes through the same id checks, under the name "sessions.rollback".
  base::Result<SessionRollbackOptions> rollback = ParseSessionRollbackOptions(Parse("{}"));
  EXPECT_EQ(rollback.status().message(), "missing required field: session_id");
  EXPECT_EQ(ParseSessionRollbackOptions(Parse("1")).status().message(), "sessions.rollback data must be object");
}

TEST(SessionCreateReader, CheckOrderAndTexts) {
  // Each row is built so that a later field is also bad, e.g. {"target_id":"","mode":1} must
  // report the empty target_id, not the mode. That pins the order.
  const std::vector<ReaderCase> cases = {
      {"null", "INVALID_REQUEST", "sessions.create data must be object"},
      {"{\"mode\":1}", "MISSING_FIELD", "missing required field: target_id"},
      {"{\"target_id\":3}", "INVALID_FIELD_TYPE", "target_id must be string"},
      {"{\"target_id\":\"\",\"mode\":1}", "INVALID_FIELD_VALUE", "target_id must be non-empty"},
      {"{\"target_id\":\"t\",\"mode\":1}", "INVALID_FIELD_TYPE", "mode must be string"},
      {"{\"target_id\":\"t\",\"mode\":\"Plan\"}", "INVALID_FIELD_VALUE", "mode must be plan or execute"},
      {"{\"target_id\":\"t\",\"mode\":\"\"}", "INVALID_FIELD_VALUE", "mode must be plan or execute"},
      {"{\"target_id\":\"t\",\"confirmed\":\"true\",\"confirmed_plan_signature\":1}", "INVALID_FIELD_TYPE",
       "confirmed must be bool"},
      {"{\"target_id\":\"t\",\"confirmed_plan_signature\":false}", "INVALID_FIELD_TYPE",
       "confirmed_plan_signature must be string"},
  };
  for (const ReaderCase& c : cases) {
    base::Result<SessionCreateOptions> r = ParseSessionCreateOptions(Parse(c.data));
    EXPECT_FALSE(r.ok()) << c.data;
    EXPECT_EQ(r.status().code(), c.code) << c.data;
    EXPECT_EQ(r.status().message(), c.message) << c.data;
  }

  // Only target_id is given here, so this checks every default: mode "execute", confirmed false,
  // empty signature.
  base::Result<SessionCreateOptions> defaults = ParseSessionCreateOptions(Parse("{\"target_id\":\" \"}"));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->target_id, " ");
  EXPECT_EQ(defaults->mode, "execute");
  EXPECT_FALSE(defaults->confirmed);
  EXPECT_EQ(defaults->confirmed_plan_signature, "");

  // Every optional field is set, and the signature's leading blank must survive.
  base::Result<SessionCreateOptions> full = ParseSessionCreateOptions(
      Parse("{\"target_id\":\"t\",\"mode\":\"plan\",\"confirmed\":true,\"confirmed_plan_signature\":\" ab\"}"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->mode, "plan");
  EXPECT_TRUE(full->confirmed);
  EXPECT_EQ(full->confirmed_plan_signature, " ab");
}

}  // namespace
}  // namespace vorn_policy::service
