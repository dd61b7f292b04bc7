/*
 * Tests the request builders by module, action and the compact dump of data, which also fixes
 * member order. It also tests the id rules: the shape, a counter that rises by one per id, and no
 * value taken by completion's lookup or by a refused events request. Each counter step is checked
 * by reading an id just before and just after the step in question.
 */
#include "protocol/request_builders.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "protocol/errors.h"

namespace vorn_cli {
namespace {

// The number after the last hyphen: "ctl-12-900-7" gives 7. Only ctl- ids are passed here; on a
// completion id it would read the time.
std::uint64_t counter_of(const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); }

TEST(RequestIdTest, HasPidTimeAndANewCounterValueEachTime) {
  const std::string first = new_request_id();
  const std::string second = new_request_id();
  // [1-9][0-9]* asks for a number with no leading zero, so both the time and the counter must be
  // above zero.
  const std::regex shape("ctl-" + std::to_string(::getpid()) + "-[1-9][0-9]*-[1-9][0-9]*");
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_TRUE(std::regex_match(second, shape)) << second;
  // Two calls with nothing between them differ by exactly one.
  EXPECT_EQ(counter_of(second), counter_of(first) + 1);
}

TEST(MakeRequestTest, WithoutDataEachEnvelopeGetsItsOwnEmptyObject) {
  RequestEnvelope a = make_request("sessions", "list");
  const RequestEnvelope b = make_request("sessions", "list");
  // Changing a's data must leave b's empty, since each call made its own object.
  a.data["x"] = 1;
  EXPECT_EQ(b.data, JsonObject::object());
  EXPECT_NE(a.id, b.id);
}

TEST(RequestBuildersTest, ModuleActionAndDataInOrder) {
  struct Case {
    const char* name;
    RequestEnvelope request;
    const char* module;
    const char* action;
    const char* data;  // compact, member order as sent
  };
  // Each empty text, false and zero below is sent, while an option left absent drops its member.
  // The expected dumps are compact and in the order the members were set.
  const Case cases[] = {
      {"resources check", resources_check_request(), "resources", "check", "{}"},
      {"resources list", resources_list_request(), "resources", "list", "{}"},
      {"resource list", resource_list_request("targets"), "targets", "list", "{}"},
      {"resource show", resource_show_request("profiles", "profile_id", "p1"), "profiles", "show",
       R"({"profile_id":"p1"})"},
      {"resource check without id", resource_check_request("targets", "target_id"), "targets", "check", "{}"},
      {"resource check with empty id", resource_check_request("targets", "target_id", ""), "targets", "check",
       R"({"target_id":""})"},
      {"session create plan", session_create_request("t1", "plan"), "sessions", "create",
       R"({"target_id":"t1","mode":"plan","confirmed":false,"confirmed_plan_signature":""})"},
      {"session create execute", session_create_request("t1", "execute", true, "abc"), "sessions", "create",
       R"({"target_id":"t1","mode":"execute","confirmed":true,"confirmed_plan_signature":"abc"})"},
      {"session list", session_list_request(), "sessions", "list", "{}"},
      {"session pre-check", session_id_request("pre_check", "s1"), "sessions", "pre_check", R"({"session_id":"s1"})"},
      {"session export", session_export_params_request("s1"), "sessions", "export_params", R"({"session_id":"s1"})"},
      {"session export one policy", session_export_params_request("s1", "p1"), "sessions", "export_params",
       R"({"session_id":"s1","policy_id":"p1"})"},
      {"session import", session_import_params_request("s1", "a = 1\n", "plan"), "sessions", "import_params",
       R"({"session_id":"s1","toml_text":"a = 1\n","mode":"plan","confirmed":false,"confirmed_plan_signature":""})"},
      {"session close keeps rollback", session_close_request("s1", false), "sessions", "close",
       R"({"session_id":"s1","no_rollback":false})"},
      {"session close without rollback", session_close_request("s1", true), "sessions", "close",
       R"({"session_id":"s1","no_rollback":true})"},
      {"policy export", policy_export_params_request("p1"), "policies", "export_params", R"({"policy_id":"p1"})"},
      {"policy import", policy_import_params_request("p1", "x", "execute", true, "sig"), "policies", "import_params",
       R"({"policy_id":"p1","toml_text":"x","mode":"execute","confirmed":true,"confirmed_plan_signature":"sig"})"},
      {"policy status", policy_status_request("p1"), "policies", "status", R"({"policy_id":"p1"})"},
      {"policy monitor", policy_monitor_request("p1"), "policies", "monitor", R"({"policy_id":"p1"})"},
      {"events of a session", events_list_request("s1"), "events", "list", R"({"session_id":"s1"})"},
      {"events of a policy", events_list_request(std::nullopt, "p1"), "events", "list", R"({"policy_id":"p1"})"},
      {"events after zero", events_list_request("s1", std::nullopt, 0), "events", "list",
       R"({"session_id":"s1","after_event_id":0})"},
      {"a page of events", events_list_request(std::nullopt, "p1", 7, 1000), "events", "list",
       R"({"policy_id":"p1","after_event_id":7,"page_size":1000})"},
      {"completion's page of sessions", completion_session_list_request(200), "sessions", "list",
       R"({"page_size":200})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request.module, c.module);
    EXPECT_EQ(c.request.action, c.action);
    EXPECT_EQ(c.request.data.dump(), c.data);
  }
}

TEST(RequestIdTest, CompletionsLookupHasItsOwnFormAndTakesNoCounterValue) {
  // Ids are taken on both sides of the completion request; a difference of one shows it used none.
  const std::uint64_t before = counter_of(new_request_id());
  const std::string id = completion_session_list_request(200).id;
  EXPECT_TRUE(std::regex_match(id, std::regex("completion-" + std::to_string(::getpid()) + "-[1-9][0-9]*"))) << id;
  EXPECT_EQ(counter_of(new_request_id()), before + 1);
}

TEST(RequestBuildersTest, EventsListNeedsExactlyOneIdAndUsesNoIdWhenRefused) {
  const std::uint64_t before = counter_of(new_request_id());
  // Neither id given.
  EXPECT_THROW(events_list_request(), InvalidValueError);
  try {
    // Both ids given; the exact message is checked as well.
    events_list_request("s1", "p1");
    FAIL() << "accepted both ids";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "must set exactly one of session_id or policy_id");
  }
  // Two refused calls sit between the two ids, yet the ids differ by one.
  EXPECT_EQ(counter_of(new_request_id()), before + 1);
}

TEST(RequestEnvelopeTest, ToJsonObjectHasTheFourMembersInOrderAndLeavesTheRecord) {
  RequestEnvelope request{"id-1", "sessions", "close", JsonObject::object()};
  request.data["z"] = 1;
  request.data["a"] = 2;
  const JsonObject first = request.to_json_object();
  // "z" before "a" shows that data keeps the order members were set in, not sorted order.
  EXPECT_EQ(first.dump(), R"({"id":"id-1","module":"sessions","action":"close","data":{"z":1,"a":2}})");
  // A second call gives the same object and the record's data is still as set, so building the
  // object neither moves nor changes data.
  EXPECT_EQ(request.to_json_object(), first);
  EXPECT_EQ(request.data.dump(), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace vorn_cli
