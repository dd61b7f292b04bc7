/*
 * Tests the sessions.list route and its page-size parsing. Error cases check the code, the message
 * and empty reply data, and store cases use a fixture database. Ordering and paging are checked
 * against inserted rows. A final test covers how a row view handles a damaged selector, an unknown
 * stage goal and a raw reason.
 */
#include "service/session_list_route.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "service/session_row_view.h"
#include "store/store.h"
#include "store_fixture.h"

namespace vorn_policy::service {
namespace {

using base::DumpCompact;
using base::Json;

// On a parse failure the test is marked failed and a null Json is returned, so the test goes on
// running.
Json ParseOrDie(std::string_view text) {
  base::Result<Json> parsed = base::ParseJsonStrict(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.status().message();
  return parsed.ok() ? *parsed : Json();
}

RequestFields Request(std::string_view data_text) {
  RequestFields request;
  request.id = "req-7";
  request.module = "sessions";
  request.action = "list";
  request.data = ParseOrDie(data_text);
  return request;
}

store::SessionRow MakeRow(std::string id, std::int64_t created_at) {
  store::SessionRow row;
  row.session_id = std::move(id);
  row.target_id = "[\"t1\"]";
  row.profile_id = "[\"p1\"]";
  row.selector_summary_json = "{\"target_ids\":[\"t1\"],\"profile_ids\":[\"p1\"],\"policy_ids\":[\"a\"]}";
  row.created_at = created_at;
  row.updated_at = created_at + 1;
  return row;
}

using SessionsListStoreTest = testing::StoreTest;

// Non-object data such as an array, a string or null has no page_size member and counts as absent,
// giving -1. INT64_MAX is accepted unchanged.
TEST(ReadPageSizeTest, AcceptsAbsentMinusOneAndPositiveIntegers) {
  struct Case {
    const char* data;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"{}", -1},
      {"{\"other\":0}", -1},
      {"[]", -1},
      {"\"page_size\"", -1},
      {"null", -1},
      {"{\"page_size\":-1}", -1},
      {"{\"page_size\":1}", 1},
      {"{\"page_size\":3}", 3},
      {"{\"page_size\":9223372036854775807}", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    base::Result<std::int64_t> size = ReadPageSize(ParseOrDie(c.data));
    ASSERT_TRUE(size.ok()) << size.status().code();
    EXPECT_EQ(*size, c.expected);
  }
}

TEST_F(SessionsListStoreTest, PageSizeErrorTable) {
  struct Case {
    const char* data;
    const char* code;
  };
  // The int64 minimum parses as int64, so it is a value error. 2^63 and above do not fit int64, so
  // they are type errors, like 2.0.
  const Case cases[] = {
      {"{\"page_size\":0}", "INVALID_FIELD_VALUE"},
      {"{\"page_size\":-2}", "INVALID_FIELD_VALUE"},
      {"{\"page_size\":-9223372036854775808}", "INVALID_FIELD_VALUE"},
      {"{\"page_size\":2.5}", "INVALID_FIELD_TYPE"},
      {"{\"page_size\":2.0}", "INVALID_FIELD_TYPE"},
      {"{\"page_size\":\"10\"}", "INVALID_FIELD_TYPE"},
      {"{\"page_size\":9223372036854775808}", "INVALID_FIELD_TYPE"},
      {"{\"page_size\":18446744073709551615}", "INVALID_FIELD_TYPE"},
      {"{\"page_size\":true}", "INVALID_FIELD_TYPE"},
      {"{\"page_size\":null}", "INVALID_FIELD_TYPE"},
      {"{\"page_size\":[3]}", "INVALID_FIELD_TYPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    base::Result<std::int64_t> size = ReadPageSize(ParseOrDie(c.data));
    EXPECT_FALSE(size.ok());
    EXPECT_EQ(size.status().code(), c.code);
    EXPECT_EQ(size.status().message(), std::string(c.code) == "INVALID_FIELD_TYPE"
                                ? "page_size must be int64"
                                : "page_size must be -1 or a positive integer");
    // The route answers the same error with the request id and empty data.
    RequestFields request = Request(c.data);
    FinalResponse response = AnswerSessionsList(request, &store_);
    EXPECT_FALSE(response.status.ok());
    EXPECT_EQ(response.id, "req-7");
    EXPECT_EQ(response.status.code(), c.code);
    EXPECT_EQ(response.status.message(), size.status().message());
    EXPECT_EQ(DumpCompact(response.data), "{}");
  }
}

TEST(SessionsListRouteTest, NullStoreIsAnInternalError) {
  // page_size 0 would be a value error. INTERNAL_ERROR shows that the null-store check runs first.
  FinalResponse response = AnswerSessionsList(Request("{\"page_size\":0}"), nullptr);
  EXPECT_FALSE(response.status.ok());
  EXPECT_EQ(response.id, "req-7");
  EXPECT_EQ(response.status.code(), "INTERNAL_ERROR");
  EXPECT_EQ(response.status.message(), "store is null");
  EXPECT_EQ(DumpCompact(response.data), "{}");
}

TEST_F(SessionsListStoreTest, FreshDatabaseListsNothing) {
  FinalResponse response = AnswerSessionsList(Request("{}"), &store_);
  EXPECT_TRUE(response.status.ok());
  EXPECT_EQ(response.id, "req-7");
  EXPECT_EQ(base::AnswerCode(response.status), "OK");
  EXPECT_EQ(response.status.message(), "sessions listed");
  EXPECT_EQ(DumpCompact(response.data), "{\"sessions\":[],\"count\":0}");
}

TEST_F(SessionsListStoreTest, ListsNewestFirstUpToThePageSize) {
  ASSERT_TRUE(store_.InsertSession(MakeRow("s-old", 100)).ok());
  ASSERT_TRUE(store_.InsertSession(MakeRow("s-mid", 200)).ok());
  store::SessionRow newest = MakeRow("s-new", 300);
  newest.state = store::SessionState::kCommitted;
  newest.stage_goal = store::SessionStatus::kVerified;
  newest.cursor_policy_id = "a";
  newest.reason_json = "{\"why\":\"x\"}";
  ASSERT_TRUE(store_.InsertSession(newest).ok());

  // Page size 2 keeps only the two newest by created_at. Fields left unset in the older row render
  // as null, and the selector JSON is embedded as an object.
  FinalResponse two = AnswerSessionsList(Request("{\"page_size\":2}"), &store_);
  ASSERT_TRUE(two.status.ok()) << two.status.message();
  EXPECT_EQ(DumpCompact(two.data),
            "{\"sessions\":["
            "{\"session_id\":\"s-new\",\"state\":\"COMMITTED\",\"stage_goal\":\"VERIFIED\","
            "\"target_id\":\"[\\\"t1\\\"]\",\"profile_id\":\"[\\\"p1\\\"]\",\"cursor_policy_id\":\"a\","
            "\"reason_json\":\"{\\\"why\\\":\\\"x\\\"}\","
            "\"selectors\":{\"target_ids\":[\"t1\"],\"profile_ids\":[\"p1\"],\"policy_ids\":[\"a\"]},"
            "\"created_at\":300,\"updated_at\":301},"
            "{\"session_id\":\"s-mid\",\"state\":\"OPEN\",\"stage_goal\":\"CREATED\","
            "\"target_id\":\"[\\\"t1\\\"]\",\"profile_id\":\"[\\\"p1\\\"]\",\"cursor_policy_id\":null,"
            "\"reason_json\":null,"
            "\"selectors\":{\"target_ids\":[\"t1\"],\"profile_ids\":[\"p1\"],\"policy_ids\":[\"a\"]},"
            "\"created_at\":200,\"updated_at\":201}"
            "],\"count\":2}");

  // Absent, -1 and a size beyond the row count all list every session, with the oldest last.
  for (const char* data : {"{}", "{\"page_size\":-1}", "{\"page_size\":50}"}) {
    SCOPED_TRACE(data);
    FinalResponse all = AnswerSessionsList(Request(data), &store_);
    ASSERT_TRUE(all.status.ok());
    EXPECT_EQ(all.data["count"], 3);
    EXPECT_EQ(all.data["sessions"][2]["session_id"], "s-old");
  }
}

TEST_F(SessionsListStoreTest, StoreFailureIsPassedOn) {
  // A raw row whose state the store does not accept makes the listing fail. The store's code and
  // message reach the reply.
  Exec("INSERT INTO sessions VALUES ('bad', 'open', 'CREATED', '', '', '{}', NULL, NULL, 1, 1);");
  FinalResponse response = AnswerSessionsList(Request("{}"), &store_);
  EXPECT_FALSE(response.status.ok());
  EXPECT_EQ(response.status.code(), "INVALID_SESSION_STATE");
  EXPECT_EQ(response.status.message(), "unknown session state: open");
  EXPECT_EQ(DumpCompact(response.data), "{}");
}

TEST(SessionRowViewTest, DamagedSelectorShowsEmptyObjectAndReasonStaysRaw) {
  store::SessionRow row = MakeRow("s", 1);
  row.stage_goal = static_cast<store::SessionStatus>(9);
  // Unparsable text, a non-object, empty text and trailing content all show selectors as an empty
  // object. The reason stays the raw string.
  for (const char* selector : {"not json", "[1,2]", "", "{\"a\":1} trailing"}) {
    SCOPED_TRACE(selector);
    row.selector_summary_json = selector;
    row.reason_json = "plain words";
    Json view = BuildSessionRowView(row);
    EXPECT_EQ(DumpCompact(view["selectors"]), "{}");
    EXPECT_EQ(view["reason_json"], "plain words");
    EXPECT_EQ(view["stage_goal"], "UNKNOWN");
    EXPECT_FALSE(view.contains("ok"));
  }
}

}  // namespace
}  // namespace vorn_policy::service
