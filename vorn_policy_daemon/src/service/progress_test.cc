/*
 * Tests the progress helpers through what they leave behind: the packets a fake send function
 * captures, the records kept in the request's list, and the "progress" array appended to a final's
 * data. The emitter test makes the second send fail, to show that the failed record stays in the
 * list and its status comes back unchanged. The callback test checks that each call names its own
 * stage. The last test covers an empty list, a member that already exists and a value that is not
 * an object.
 */
#include "service/progress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn_policy::service {
namespace {

TEST(ProgressEmitter, RecordsThenSendsInCallOrderAndKeepsUndeliveredSteps) {
  std::vector<std::string> sent;
  SendFunction send = [&sent](std::string_view packet) {
    sent.emplace_back(packet);
    // Only the second packet, p2's, fails; the emitter returns this status as it is, and the test
    // checks its code and message.
    if (sent.size() == 2) return base::Status("SEND_FAILED", "Broken pipe");
    return base::OkStatus();
  };
  ProgressList list;
  policy::ProgressEmitter emit = MakeProgressEmitter("r1", "apply", &list, send);
  policy::ProgressEmitter copy = emit;  // copies share the request's list
  EXPECT_TRUE(emit("p1", "running", "a").ok());
  base::Status failed = copy("p2", "failed", "b");
  EXPECT_EQ(failed.code(), "SEND_FAILED");
  EXPECT_EQ(failed.message(), "Broken pipe");

  // Both calls reached send, so p1's earlier success and p2's failure were each attempted exactly
  // once.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"id":"r1","kind":"progress","data":{"stage":"apply","policy_id":"p1","status":"running","message":"a"}})");
  base::Json data = base::Json::object();
  data["session_id"] = "s";
  // p2 still appears in the array although its packet failed, because the record is kept before
  // the send.
  AppendProgressArray(data, list);
  EXPECT_EQ(base::DumpCompact(data),
            R"({"session_id":"s","progress":[{"stage":"apply","policy_id":"p1","status":"running","message":"a"},)"
            R"({"stage":"apply","policy_id":"p2","status":"failed","message":"b"}]})");
}

TEST(StageProgressCallback, NamesTheStageOfEachStepInOneList) {
  std::vector<std::string> sent;
  SendFunction send = [&sent](std::string_view packet) {
    sent.emplace_back(packet);
    return base::OkStatus();
  };
  ProgressList list;
  StageProgressCallback report = MakeStageProgressCallback("r9", &list, &send);
  // The stage comes with each call, in any order; rollback before pre_check is kept exactly as
  // called, in one shared list.
  report("rollback", "p1", "succeeded", "x");
  report("pre_check", "p1", "succeeded", "y");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].stage, "rollback");
  EXPECT_EQ(list[1].stage, "pre_check");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], R"({"id":"r9","kind":"progress","data":{"stage":"pre_check","policy_id":"p1","status":"succeeded","message":"y"}})");
}

TEST(AppendProgressArray, EmptyListExistingMemberAndNonObjects) {
  base::Json empty = base::Json::object();
  AppendProgressArray(empty, {});
  EXPECT_EQ(base::DumpCompact(empty), R"({"progress":[]})");

  base::Json taken = base::Json::parse(R"({"progress":"mine"})");
  AppendProgressArray(taken, {{"s", "p", "st", "m"}});
  EXPECT_EQ(base::DumpCompact(taken), R"({"progress":"mine"})");

  base::Json array = base::Json::array();
  AppendProgressArray(array, {{"s", "p", "st", "m"}});
  // An array is not an object, so nothing is added and it stays empty.
  EXPECT_EQ(base::DumpCompact(array), "[]");
}

}  // namespace
}  // namespace vorn_policy::service
