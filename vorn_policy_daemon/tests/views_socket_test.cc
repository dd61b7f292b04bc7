// The status, query, on-demand monitor and event-listing requests through
// the real socket of an in-process daemon.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/store.h"
#include "daemon_harness.h"
#include "session_tree_fixture.h"

namespace vorn_policy::testing {
namespace {

using base::DumpCompact;
using base::Json;

using Answer = DaemonAnswer;

// Builds one queryable, monitorable policy q1, profile qa listing it and target qt naming qa, then
// starts an in-process daemon on that tree. The member order matters: dir_ must exist before tree_
// is built under it, and the daemon is created only after the tree is complete.
class ViewsSocketTest : public ::testing::Test {
 protected:
  ViewsSocketTest() : tree_(dir_.path()) {
    tree_.AddPolicy({"q1", true, true});
    tree_.AddProfile("qa", {{"q1", ""}});
    tree_.AddTarget("qt", {"qa"});
    // The daemon is emplaced last so that it loads the finished tree.
    daemon_.emplace(tree_.root());
  }

  // Every request carries the same id "req-1". The too-large test relies on this when it checks
  // that the id is echoed back.
  Answer Call(const std::string& module, const std::string& action, const Json& data) {
    Json request = Json::object();
    request["id"] = "req-1";
    request["module"] = module;
    request["action"] = action;
    request["data"] = data;
    return daemon_->Call(request);
  }

  std::string CreateSession() {
    Answer a = Call("sessions", "create", Json{{"target_id", "qt"}});
    EXPECT_EQ(a.final["ok"], true) << DumpCompact(a.final);
    return a.final["data"]["session_id"].get<std::string>();
  }

  // A second connection to the daemon's database; requests are handled one
  // at a time, so writing between requests is safe.
  store::Store& Db() {
    // The second connection is opened lazily, at most once per test, and reused by later calls.
    if (!db_.has_value()) {
      base::Result<store::Store> opened = store::Store::Open(daemon_->config().db_path.string());
      EXPECT_TRUE(opened.ok()) << opened.status().message();
      db_.emplace(std::move(*opened));
    }
    return *db_;
  }

  TempDir dir_;
  SessionTree tree_;
  std::optional<InProcessDaemon> daemon_;
  std::optional<store::Store> db_;
};

// A refused read answers at once with empty data; nothing runs.
TEST_F(ViewsSocketTest, ReadersRefuseBeforeAnyBody) {
  // Each case pairs malformed data for one reader with the exact code and message it must refuse
  // with.
  struct Case {
    std::string module, action, data, code, message;
  };
  const std::vector<Case> cases = {
      {"sessions", "status", "5", "INVALID_REQUEST", "sessions.status data must be object"},
      {"sessions", "query", "{}", "MISSING_FIELD", "missing required field: session_id"},
      {"policies", "status", "{\"policy_id\":1}", "INVALID_FIELD_TYPE", "field must be string: policy_id"},
      {"policies", "query", "{\"policy_id\":\"\"}", "INVALID_FIELD_VALUE", "policy_id must be non-empty"},
      {"policies", "monitor", "{\"session_id\":\"s\"}", "MISSING_FIELD", "missing required field: policy_id"},
      {"profiles", "query", "[]", "INVALID_REQUEST", "profiles.query data must be object"},
      {"targets", "query", "null", "INVALID_REQUEST", "targets.query data must be object"},
      {"events", "list", "{\"session_id\":\"s\",\"policy_id\":\"p\"}", "INVALID_FIELD_VALUE",
       "must set exactly one of session_id or policy_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module + "." + c.action);
    Answer a = Call(c.module, c.action, ParseJsonOrFail(c.data));
    // One packet only: a refusal comes before any progress record.
    ASSERT_EQ(a.packets.size(), 1u);
    EXPECT_EQ(a.final["ok"], false);
    EXPECT_EQ(a.final["code"], c.code);
    EXPECT_EQ(a.final["message"], c.message);
    EXPECT_EQ(a.final["data"], Json::object());
  }
  // None of the refused requests reached the tree's scripts.
  EXPECT_TRUE(tree_.Calls().empty());
}

TEST_F(ViewsSocketTest, SessionStatusOfAnUnknownSessionShowsNullSession) {
  const std::string id = CreateSession();
  // The second id is a real session id followed by a NUL byte. It must not match the session.
  // Tracing the size tells the two cases apart, because the NUL does not print.
  for (const std::string& asked : {std::string("nope"), id + std::string(1, '\0')}) {
    SCOPED_TRACE(asked.size());
    Answer a = Call("sessions", "status", Json{{"session_id", asked}});
    EXPECT_EQ(a.final["code"], "SESSION_NOT_FOUND");
    EXPECT_EQ(a.final["message"], "session not found: " + asked);
    // Comparing the compact dumps checks the whole shape, including the null session, the empty
    // policy list and the zeroed counts.
    EXPECT_EQ(DumpCompact(a.final["data"]),
              DumpCompact(Json{{"ok", false},
                               {"session_id", asked},
                               {"session", nullptr},
                               {"policies", Json::array()},
                               {"counts",
                                Json{{"policies_total", 0}, {"lagging", 0}, {"at_goal", 0}, {"ahead", 0},
                                     {"degraded", 0}}}}));
  }
  // For comparison, the real session answers OK, and its single policy counts as at goal.
  Answer known = Call("sessions", "status", Json{{"session_id", id}});
  EXPECT_EQ(known.final["code"], "OK");
  EXPECT_EQ(known.final["data"]["session"]["selectors"].is_object(), true);
  EXPECT_EQ(known.final["data"]["counts"]["at_goal"], 1);
}

TEST_F(ViewsSocketTest, PolicyStatusAnswersWithABrokenTree) {
  CreateSession();
  // An unparsable profile in the tree must not stop the status answer, which comes from stored
  // state.
  WriteFile(tree_.root() / "profiles" / "broken.toml", "[[[");
  Answer a = Call("policies", "status", Json{{"policy_id", "q1"}});
  EXPECT_EQ(a.final["code"], "OK");
  EXPECT_EQ(a.final["message"], "policy status: q1");
  EXPECT_EQ(a.final["data"]["policy"]["state"], "CREATED");
  EXPECT_EQ(a.final["data"]["owners"]["count"], 1);
}

// An id from a request is only ever looked up: one that names no policy
// reaches neither a path nor the script runner.
TEST_F(ViewsSocketTest, QueryOfAnUnknownIdRunsNothing) {
  CreateSession();
  // Path-like and case-changed ids are looked up exactly as sent and match nothing, so no script
  // runs.
  for (const char* id : {"../../../bin/true", "q1/../q1", "Q1"}) {
    SCOPED_TRACE(id);
    Answer a = Call("policies", "query", Json{{"policy_id", id}});
    EXPECT_EQ(a.final["code"], "POLICY_NOT_FOUND");
    EXPECT_EQ(a.final["data"]["current"]["message"], "query did not run");
  }
  EXPECT_TRUE(tree_.Calls().empty());
  // The real id does run the query. Its value is the object the tree's script produces for q1.
  Answer known = Call("policies", "query", Json{{"policy_id", "q1"}});
  EXPECT_EQ(known.final["code"], "OK");
  EXPECT_EQ(DumpCompact(known.final["data"]["current"]["value"]), "{\"policy\":\"q1\"}");
}

TEST_F(ViewsSocketTest, MonitorSendsTwoRecordsPerStepAndEchoesThem) {
  CreateSession();
  // The state is written through the second connection between requests to put q1 in a monitor
  // state.
  ASSERT_TRUE(Db().UpdatePolicyState("q1", store::PolicyState::kMonitorVerifyFailed, 1).ok());
  Answer a = Call("policies", "monitor", Json{{"policy_id", "q1"}});
  EXPECT_EQ(a.final["code"], "OK");
  EXPECT_EQ(a.final["message"], "policy monitor: q1 MONITOR_VERIFY_FAILED -> MONITORED_COMMITTED");
  // Two steps, each reported as running and then ok, give four progress packets. The final repeats
  // them in data.progress.
  ASSERT_EQ(a.progress.size(), 4u);
  std::vector<std::string> statuses;
  for (const Json& record : a.progress) {
    EXPECT_EQ(record["stage"], "monitor");
    EXPECT_EQ(record["policy_id"], "q1");
    statuses.push_back(record["status"].get<std::string>());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "ok", "running", "ok"}));
  const Json& data = a.final["data"];
  EXPECT_EQ(data["steps"].size(), 2u);
  ASSERT_TRUE(data["progress"].is_array());
  ASSERT_EQ(data["progress"].size(), a.progress.size());
  for (std::size_t i = 0; i < a.progress.size(); ++i) EXPECT_EQ(data["progress"][i], a.progress[i]);

  // COMMITTED is not a monitor state, so the request is refused in a single packet with an empty
  // progress list.
  ASSERT_TRUE(Db().UpdatePolicyState("q1", store::PolicyState::kCommitted, 1).ok());
  Answer refused = Call("policies", "monitor", Json{{"policy_id", "q1"}});
  ASSERT_EQ(refused.packets.size(), 1u);
  EXPECT_EQ(refused.final["code"], "POLICY_NOT_IN_MONITOR_STATE");
  EXPECT_EQ(refused.final["message"], "policy is not in monitor state: COMMITTED");
  EXPECT_EQ(refused.final["data"]["progress"], Json::array());
}

// A final too large for one packet arrives whole within the raised send
// buffer, or as the explicit RESPONSE_TOO_LARGE final; never as a closed
// connection without an answer.
TEST_F(ViewsSocketTest, LargeEventPagesArriveWholeOrAsTooLarge) {
  const std::string payload = "\"" + std::string(400 * 1024, 'x') + "\"";
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Db().InsertEvent("policy", "big", "policy", "big", std::nullopt, "big", "k", payload, 1).ok());
    }
  };
  add(3);
  Answer whole = Call("events", "list", Json{{"policy_id", "big"}});
  ASSERT_EQ(whole.packets.size(), 1u);
  EXPECT_GT(whole.packets[0].size(), 1024u * 1024u);
  EXPECT_EQ(whole.final["code"], "OK");
  EXPECT_EQ(whole.final["data"]["count"], 3);
  // In the fresh database the events get ids 1 to 3, so the next cursor is the last id returned,
  // 3.
  EXPECT_EQ(whole.final["data"]["next_after_event_id"], 3);

  // Thirteen events make roughly 5 MiB, beyond what one packet can carry, so the daemon must send
  // RESPONSE_TOO_LARGE instead of dropping the connection.
  add(10);
  Answer too_large = Call("events", "list", Json{{"policy_id", "big"}});
  ASSERT_EQ(too_large.packets.size(), 1u);
  EXPECT_EQ(too_large.final["ok"], false);
  EXPECT_EQ(too_large.final["code"], "RESPONSE_TOO_LARGE");
  // Even the too-large final echoes the request id.
  EXPECT_EQ(too_large.final["id"], "req-1");

  // Paging keeps each answer small.
  Answer page = Call("events", "list", Json{{"policy_id", "big"}, {"page_size", 2}, {"after_event_id", 3}});
  EXPECT_EQ(page.final["code"], "OK");
  EXPECT_EQ(page.final["data"]["count"], 2);
  EXPECT_EQ(page.final["data"]["events"][0]["event_id"], 4);
  // After event 3, with a page size of 2, the page holds events 4 and 5, and the cursor moves to
  // 5.
  EXPECT_EQ(page.final["data"]["next_after_event_id"], 5);
}

}  // namespace
}  // namespace vorn_policy::testing
