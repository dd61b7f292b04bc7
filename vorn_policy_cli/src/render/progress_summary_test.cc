/*
 * Tests progress reading: the fields taken from envelopes and from answer elements of any type,
 * keeping the last record per stage and policy, the message cleaning steps, the fallback phrases
 * and the drawn table. Envelopes are built locally and answers are parsed from literal JSON. Rows
 * point into both, so every source is kept alive for as long as its rows are used.
 */
#include "render/progress_summary.h"

#include <gtest/gtest.h>

#include "support/recording_console.h"

namespace vorn_cli::render {
namespace {

using testing::recorded;
using Lines = std::vector<std::string>;

Json J(const std::string& text) { return Json::parse(text); }

// Builds an envelope with a fixed first field, then the given stage, policy, status and message in
// that order.
ProgressEnvelope envelope(std::string stage, std::string policy, std::string status, std::string message = "") {
  return {"req", std::move(stage), std::move(policy), std::move(status), std::move(message)};
}

// Joins stage, policy and status with slashes, leaving out the message, so an element that is not
// a record reads as "//".
std::string key_of(const ProgressRow& row) {
  const ProgressFields f = progress_fields(row);
  return f.stage + "/" + f.policy_id + "/" + f.status;
}

// The cases show that a null stage reads as empty, that non-object elements read as all-empty, and
// that a number and a boolean are shown as their JSON text, "1" and "true".
TEST(ProgressRowsTest, FieldsOfEnvelopesObjectsAndAnythingElse) {
  const Json items =
      J(R"([{"stage": null, "status": "failed", "message": ""}, "text", [1], {"stage": 1, "policy_id": true}])");
  const std::vector<ProgressRow> rows = progress_rows(items);
  ASSERT_EQ(rows.size(), 4u);
  const ProgressFields first = progress_fields(rows[0]);
  EXPECT_EQ(first.stage, "");
  EXPECT_EQ(first.policy_id, "");
  EXPECT_EQ(first.status, "failed");
  EXPECT_EQ(first.message, "");
  EXPECT_EQ(key_of(rows[1]), "//");
  EXPECT_EQ(key_of(rows[2]), "//");
  EXPECT_EQ(key_of(rows[3]), "1/true/");
  // An object is not an array, so it yields no rows.
  EXPECT_TRUE(progress_rows(J("{}")).empty());
}

TEST(ProgressRowsTest, LastRecordOfEachStageAndPolicyWhereItFirstStood) {
  const std::vector<ProgressEnvelope> live = {envelope("apply", "p1", "running"), envelope("apply", "p2", "running"),
                                              envelope("apply", "p1", "ok")};
  std::vector<std::string> keys;
  for (const ProgressRow& row : final_progress_rows(progress_rows(live))) keys.push_back(key_of(row));
  // p1's ok record replaces its running record in the first slot, ahead of p2, which has only its
  // running record.
  EXPECT_EQ(keys, (std::vector<std::string>{"apply/p1/ok", "apply/p2/running"}));

  // The stage is part of the key; objects without stage and policy share
  // one key; an envelope and an object with the same pair are one row.
  const Json answer = J(R"([{"stage": "pre_check", "policy_id": "p1", "status": "ok"},
      {"stage": "backup", "policy_id": "p1", "status": "ok"}, {"status": "a"}, 5, {"status": "b"},
      {"stage": "verify", "policy_id": "p9", "status": "old"}])");
  std::vector<ProgressRow> mixed = progress_rows(answer);
  const ProgressEnvelope later = envelope("verify", "p9", "new");
  // The envelope is appended after the parsed elements; mixed holds its address, so it must live
  // as long as mixed.
  mixed.emplace_back(&later);
  keys.clear();
  for (const ProgressRow& row : final_progress_rows(mixed)) keys.push_back(key_of(row));
  // The elements with status a and b have neither stage nor policy, so b replaces a in a's slot.
  // The number 5 is not a record and is skipped, and the later envelope replaces the verify object
  // in its slot.
  EXPECT_EQ(keys, (std::vector<std::string>{"pre_check/p1/ok", "backup/p1/ok", "//b", "verify/p9/new"}));
}

TEST(CleanProgressMessageTest, Steps) {
  using Opt = std::optional<std::string_view>;
  struct Case {
    const char* name;
    std::string message;
    Opt stage;
    Opt status;
    std::string clean;
  };
  // Each case lists the message, the optional stage and status, and the expected text. For "Backup
  // Skipped" under backup and skipped, the status step leaves "Backup" and the stage match empties
  // it. For "pre_check ok" under status skipped nothing matches, and the message is returned
  // whole.
  const Case cases[] = {
      {"prefix, suffix, then the stage itself", "OK: apply passed", "apply", "succeeded", ""},
      {"running prefix leaves the stage", "running pre_check", "pre_check", "running", ""},
      {"status word removed then the stage", "apply failed", "apply", "failed", ""},
      {"only the first prefix", "ok: running apply", std::nullopt, std::nullopt, "running apply"},
      {"monitor prefix removed once", "monitor_verify passed", std::nullopt, std::nullopt, "verify"},
      {"monitor message keeps the action without prefix", "ok: monitor_apply succeeded", "monitor_apply", "ok",
       "apply"},
      {"script dump under apply", "exit=1 stdout_len=20", "apply", "failed", "repair action failed"},
      {"script dump under monitor apply", "stderr_len=3", "monitor_apply", "failed", "repair action failed"},
      {"script dump under verify", "stdout_len=2", "verify", "failed",
       "system value differs from configured parameters"},
      {"script dump under monitor verify", "stdout_len=2", "monitor_verify", "failed",
       "system value differs from configured parameters"},
      {"script dump elsewhere", "stdout_len=2", "backup", "failed", "policy script failed"},
      {"script dump without a stage", "stdout_len=2", std::nullopt, std::nullopt, "policy script failed"},
      {"case kept in what is returned", "  Done  ", "apply", "succeeded", "Done"},
      {"stage and status together", "pre_check ok", "pre_check", "skipped", "pre_check ok"},
      {"stage, blank and status equal the message", "Backup Skipped", "backup", "skipped", ""},
      {"daemon's ok record", "ok: pre_check succeeded", "pre_check", "ok", ""},
      {"non-ASCII kept", "ok: 已完成 passed", "apply", "ok", "已完成"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_progress_message(c.message, c.stage, c.status), c.clean);
  }
}

// An empty cleaned message falls back to the dashed stage or the word action. This is joined with
// completed for ok, running for running, or the status itself, while a message that survives
// cleaning is returned unchanged.
TEST(ProgressResultMessageTest, FallsBackToActionAndStatus) {
  struct Case {
    const char* stage;
    const char* status;
    const char* message;
    const char* text;
  };
  const Case cases[] = {
      {"pre_check", "ok", "", "pre-check completed"},
      {"pre_check", "ok", "ok: pre_check succeeded", "pre-check completed"},
      {"", "running", "", "action running"},
      {"apply", "failed", "", "apply failed"},
      {"apply", "", "", "-"},
      {"apply", "failed", "script exited with 3", "script exited with 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + "/" + c.status + "/" + c.message);
    EXPECT_EQ(progress_result_message(c.stage, c.status, c.message), c.text);
  }
}

// The two pre_check records collapse into the ok one. The record with no stage and policy shows
// "-" for the action, an empty policy cell and its raw message.
TEST(ProgressTableTest, OneRowPerStageAndPolicy) {
  const std::vector<ProgressEnvelope> live = {envelope("pre_check", "ssh", "running", "running pre_check"),
                                              envelope("pre_check", "ssh", "ok", "ok: pre_check succeeded"),
                                              envelope("", "", "failed", "boom")};
  EXPECT_EQ(recorded([&](Console& c) { render_progress_table(progress_rows(live), c); }),
            Lines{"table policy progress [action | policy | message]\n  [pre-check | ssh | pre-check completed]\n"
                  "  [- |  | boom]"});
  // No rows, or only non-object elements, draw nothing.
  EXPECT_TRUE(recorded([](Console& c) { render_progress_table({}, c); }).empty());
  EXPECT_TRUE(recorded([](Console& c) { render_progress_table(progress_rows(J(R"(["a", 1])")), c); }).empty());
}

// Empty stages and an object without a stage are skipped, and the search stops at the first stage
// found, so x is never reached.
TEST(ProgressRowsTest, ActionIsTheFirstStageGiven) {
  EXPECT_EQ(
      session_action_from_progress(progress_rows(J(R"([{"stage": ""}, {}, {"stage": "apply"}, {"stage": "x"}])"))),
      "apply");
  EXPECT_EQ(session_action_from_progress({}), "");
}

}  // namespace
}  // namespace vorn_cli::render
