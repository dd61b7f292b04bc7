/*
 * Table-driven checks of the view request readers: each case parses JSON text, runs a reader and
 * compares the status code and message exactly, or on success the returned fields. One test walks
 * the same failure and success tables over all seven one-id readers through function pointers. Two
 * more cover the events listing reader: which check reports first when several faults are present,
 * and the inputs it accepts at the limits of a signed 64-bit integer.
 */
#include "service/view_readers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorn_policy::service {
namespace {

using base::Json;

Json Parse(const std::string& text) { return testing::ParseJsonOrFail(text); }

// One refused input: code is compared as the status code string, such as "MISSING_FIELD", and
// message must match in full, not as a prefix.
struct FailureCase {
  std::string data;
  std::string code;
  std::string message;
};

// The seven one-id readers share their checks and order; only the request
// name and the key differ.
TEST(ViewIdReaders, CheckOrderAndTexts) {
  using Reader = base::Result<std::string> (*)(const Json&);
  struct ReaderRow {
    std::string request;
    std::string key;
    Reader reader;
  };
  // Each row pairs a request name and its key with the reader under test, so a new one-id reader
  // is covered by adding a row here.
  const std::vector<ReaderRow> readers = {
      {"sessions.status", "session_id", &ParseSessionStatusOptions},
      {"sessions.query", "session_id", &ParseSessionQueryOptions},
      {"policies.status", "policy_id", &ParsePolicyStatusOptions},
      {"policies.query", "policy_id", &ParsePolicyQueryOptions},
      {"policies.monitor", "policy_id", &ParsePolicyMonitorOptions},
      {"profiles.query", "profile_id", &ParseProfileQueryOptions},
      {"targets.query", "target_id", &ParseTargetQueryOptions},
  };
  for (const ReaderRow& row : readers) {
    const std::string& key = row.key;
    // The cases run from the outermost check inward: non-object data, then a missing key, then the
    // wrong kind, then an empty string. An array holding the key's name is still not an object,
    // and null, 1, true, an array and an object all count as the wrong kind.
    const std::vector<FailureCase> cases = {
        {"null", "INVALID_REQUEST", row.request + " data must be object"},
        {"[\"" + key + "\"]", "INVALID_REQUEST", row.request + " data must be object"},
        {"7", "INVALID_REQUEST", row.request + " data must be object"},
        {"\"x\"", "INVALID_REQUEST", row.request + " data must be object"},
        {"{}", "MISSING_FIELD", "missing required field: " + key},
        // Another id is no stand-in, and the key is matched exactly.
        {"{\"id\":\"x\",\"" + key + "_\":\"x\"}", "MISSING_FIELD",
         "missing required field: " + key},
        {"{\"" + key + "\":null}", "INVALID_FIELD_TYPE", "field must be string: " + key},
        {"{\"" + key + "\":1}", "INVALID_FIELD_TYPE", "field must be string: " + key},
        {"{\"" + key + "\":true}", "INVALID_FIELD_TYPE", "field must be string: " + key},
        {"{\"" + key + "\":[\"a\"]}", "INVALID_FIELD_TYPE", "field must be string: " + key},
        {"{\"" + key + "\":{}}", "INVALID_FIELD_TYPE", "field must be string: " + key},
        {"{\"" + key + "\":\"\"}", "INVALID_FIELD_VALUE", key + " must be non-empty"},
    };
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(row.request + " " + c.data);
      base::Result<std::string> r = row.reader(Parse(c.data));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().code(), c.code);
      EXPECT_EQ(r.status().message(), c.message);
    }
    // Ids of only a space, with padding, in upper case or with an embedded NUL (three bytes) all
    // come back byte for byte. The readers neither trim, fold case nor stop at a NUL.
    for (const std::string& id : {std::string(" "), std::string(" s1 "), std::string("S1"), std::string("a\0b", 3)}) {
      // The id's size goes into the trace because the NUL-bearing id would not print readably.
      SCOPED_TRACE(row.request + " id of " + std::to_string(id.size()) + " bytes");
      // The extra "verbose" member shows that members the reader does not name are passed over.
      Json data = {{key, id}, {"verbose", true}};
      base::Result<std::string> r = row.reader(data);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, id);
    }
  }
}

TEST(EventsListReader, Failures) {
  // Several cases carry more than one fault; the expected text is that of the check that runs
  // first. For example, page_size 0 with after_event_id -1 and no id reports the missing id, and
  // an id of null beside a valid policy_id reports the type before the exactly-one rule.
  const std::vector<FailureCase> cases = {
      {"null", "INVALID_REQUEST", "events.list data must be object"},
      {"[]", "INVALID_REQUEST", "events.list data must be object"},
      {"{}", "MISSING_FIELD", "must set exactly one of session_id or policy_id"},
      {"{\"page_size\":5}", "MISSING_FIELD", "must set exactly one of session_id or policy_id"},
      {"{\"session_id\":\"s1\",\"policy_id\":\"p1\"}", "INVALID_FIELD_VALUE",
       "must set exactly one of session_id or policy_id"},
      // Each id is checked before the exactly-one rule.
      {"{\"session_id\":\"\",\"policy_id\":\"p1\"}", "INVALID_FIELD_VALUE", "session_id must be non-empty"},
      {"{\"session_id\":null,\"policy_id\":\"p1\"}", "INVALID_FIELD_TYPE", "field must be string: session_id"},
      {"{\"session_id\":\"s1\",\"policy_id\":\"\"}", "INVALID_FIELD_VALUE", "policy_id must be non-empty"},
      {"{\"policy_id\":7}", "INVALID_FIELD_TYPE", "field must be string: policy_id"},
      // The ids come before the page size, the page size before the cursor.
      {"{\"page_size\":0,\"after_event_id\":-1}", "MISSING_FIELD", "must set exactly one of session_id or policy_id"},
      {"{\"session_id\":\"s1\",\"page_size\":0,\"after_event_id\":-1}", "INVALID_FIELD_VALUE",
       "page_size must be -1 or a positive integer"},
      {"{\"session_id\":\"s1\",\"page_size\":-2}", "INVALID_FIELD_VALUE", "page_size must be -1 or a positive integer"},
      {"{\"session_id\":\"s1\",\"page_size\":-9223372036854775808}", "INVALID_FIELD_VALUE",
       "page_size must be -1 or a positive integer"},
      {"{\"session_id\":\"s1\",\"page_size\":5.0}", "INVALID_FIELD_TYPE", "field must be int64: page_size"},
      {"{\"session_id\":\"s1\",\"page_size\":1e1}", "INVALID_FIELD_TYPE", "field must be int64: page_size"},
      {"{\"session_id\":\"s1\",\"page_size\":\"5\"}", "INVALID_FIELD_TYPE", "field must be int64: page_size"},
      {"{\"session_id\":\"s1\",\"page_size\":null}", "INVALID_FIELD_TYPE", "field must be int64: page_size"},
      {"{\"session_id\":\"s1\",\"page_size\":true}", "INVALID_FIELD_TYPE", "field must be int64: page_size"},
      {"{\"session_id\":\"s1\",\"page_size\":9223372036854775808}", "INVALID_FIELD_TYPE",
       "field must be int64: page_size"},
      {"{\"session_id\":\"s1\",\"after_event_id\":-1}", "INVALID_FIELD_VALUE", "after_event_id must be >= 0"},
      {"{\"session_id\":\"s1\",\"after_event_id\":1.5}", "INVALID_FIELD_TYPE", "field must be int64: after_event_id"},
      {"{\"session_id\":\"s1\",\"after_event_id\":18446744073709551615}", "INVALID_FIELD_TYPE",
       "field must be int64: after_event_id"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.data);
    base::Result<events::EventsListOptions> r = ParseEventsListOptions(Parse(c.data));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), c.code);
    EXPECT_EQ(r.status().message(), c.message);
  }
}

// Accepted inputs: page_size given as -1 equals the default, INT64_MAX passes for both numbers,
// after_event_id 0 is allowed, and a space-only policy_id plus an unnamed "kind" member are both
// taken.
TEST(EventsListReader, Accepted) {
  struct Case {
    std::string data;
    std::optional<std::string> session_id;
    std::optional<std::string> policy_id;
    std::int64_t page_size;
    std::optional<std::int64_t> after_event_id;
  };
  const std::vector<Case> cases = {
      {"{\"session_id\":\"s1\"}", "s1", std::nullopt, -1, std::nullopt},
      {"{\"policy_id\":\" \",\"kind\":\"x\"}", std::nullopt, " ", -1, std::nullopt},
      {"{\"session_id\":\"s1\",\"page_size\":-1}", "s1", std::nullopt, -1, std::nullopt},
      {"{\"session_id\":\"s1\",\"page_size\":1}", "s1", std::nullopt, 1, std::nullopt},
      {"{\"policy_id\":\"p1\",\"page_size\":9223372036854775807,\"after_event_id\":0}", std::nullopt, "p1",
       INT64_MAX, 0},
      {"{\"policy_id\":\"p1\",\"after_event_id\":9223372036854775807}", std::nullopt, "p1", -1, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    base::Result<events::EventsListOptions> r = ParseEventsListOptions(Parse(c.data));
    // On an unexpected refusal the code and message are streamed so the failing case shows why.
    ASSERT_TRUE(r.ok()) << r.status().code() << " " << r.status().message();
    EXPECT_EQ(r->session_id, c.session_id);
    EXPECT_EQ(r->policy_id, c.policy_id);
    EXPECT_EQ(r->page_size, c.page_size);
    EXPECT_EQ(r->after_event_id, c.after_event_id);
  }
}

}  // namespace
}  // namespace vorn_policy::service
