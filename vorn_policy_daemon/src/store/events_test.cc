/*
 * Exercises the events store over a SQLite fixture. It checks a field-for-field round trip, both
 * paging orders with limits and cursors, NULL versus empty ids, and per-column filtering. It also
 * shows that id order follows insertion rather than created_at, that unknown columns are rejected
 * before any SQL, and that an insert aborted by a trigger stores nothing. Ids are expected to
 * start at 1 and grow by one per insert.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "store_fixture.h"

namespace vorn_policy::store {
namespace {

using testing::StoreTest;

std::vector<std::int64_t> EventIds(const std::vector<EventRow>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.event_id);
  return ids;
}

class EventsTest : public StoreTest {
 protected:
  // Varies only the two ids and the time. Its ASSERT returns from Add alone, not from the calling
  // test.
  void Add(std::optional<std::string_view> session_id, std::optional<std::string_view> policy_id,
           std::int64_t created_at = 1) {
    Status status = store_.InsertEvent("policy", "p", "session", "s", session_id, policy_id, "kind", "{}",
                                       created_at);
    ASSERT_TRUE(status.ok()) << status.message();
  }
};

TEST_F(EventsTest, InsertedEventReadsBackFieldForField) {
  ASSERT_TRUE(store_.InsertEvent("policy", "p1", "session", "s1", "s1", "p1", "apply.done",
                                 "{\"exit_code\":0}", 1700000000)
                  .ok());
  // A limit of -1 lists every matching event.
  auto listed = store_.ListSessionEvents("s1", -1, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  ASSERT_EQ(listed->size(), 1u);
  const EventRow& e = (*listed)[0];
  EXPECT_EQ(e.event_id, 1);
  EXPECT_EQ(e.subject_type, "policy");
  EXPECT_EQ(e.subject_id, "p1");
  EXPECT_EQ(e.source_type, "session");
  EXPECT_EQ(e.source_id, "s1");
  EXPECT_EQ(e.session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(e.policy_id, std::optional<std::string>("p1"));
  EXPECT_EQ(e.kind, "apply.done");
  EXPECT_EQ(e.payload_json, "{\"exit_code\":0}");
  EXPECT_EQ(e.created_at, 1700000000);
}

TEST_F(EventsTest, PagingWithoutCursorIsNewestFirstWithCursorAscendingAfterIt) {
  for (int i = 0; i < 5; ++i) Add("s1", std::nullopt);  // ids 1..5
  Add("s2", std::nullopt);                               // id 6, another session
  struct Case {
    const char* name;
    std::int64_t limit;
    std::optional<std::int64_t> after;
    std::vector<std::int64_t> ids;
  };
  // Five s1 events have ids 1 to 5, and id 6 belongs to s2 and never appears. "after the second,
  // limit 2" gives 3 and 4 ascending. A limit of 0 gives nothing with or without a cursor. A
  // cursor past the newest gives an empty list, not an error.
  const Case cases[] = {
      {"limit 2, no cursor", 2, std::nullopt, {5, 4}},
      {"all, no cursor", -1, std::nullopt, {5, 4, 3, 2, 1}},
      {"limit 0, no cursor", 0, std::nullopt, {}},
      {"after the second", -1, 2, {3, 4, 5}},
      {"after the second, limit 2", 2, 2, {3, 4}},
      {"cursor 0 starts at the oldest", 2, 0, {1, 2}},
      {"cursor at the newest", -1, 5, {}},
      {"cursor beyond the newest", -1, 1000, {}},
      {"limit 0 with cursor", 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = store_.ListSessionEvents("s1", c.limit, c.after);
    ASSERT_TRUE(listed.ok()) << listed.status().message();
    EXPECT_EQ(EventIds(*listed), c.ids);
  }
}

TEST_F(EventsTest, EmptyIdsStayPresentAndDistinctFromNull) {
  Add(std::nullopt, std::nullopt);                        // 1
  Add(std::string_view(), std::string_view());            // 2: present, empty
  Add(std::string_view(""), std::nullopt);                // 3
  // Per event, both ids are NULL for 1, neither is NULL for 2, and only the policy id is NULL for
  // 3.
  EXPECT_EQ(Cli("SELECT event_id, session_id IS NULL, policy_id IS NULL FROM events;"), "1|1|1\n2|0|0\n3|0|1\n");

  // Filtering by "" matches the stored empty ids of events 2 and 3 but not event 1's NULL, newest
  // first.
  auto by_empty_session = store_.ListSessionEvents("", -1, std::nullopt);
  ASSERT_TRUE(by_empty_session.ok());
  EXPECT_EQ(EventIds(*by_empty_session), (std::vector<std::int64_t>{3, 2}));
  const EventRow& e3 = (*by_empty_session)[0];
  EXPECT_EQ(e3.session_id, std::optional<std::string>(""));
  EXPECT_FALSE(e3.policy_id.has_value());
  const EventRow& e2 = (*by_empty_session)[1];
  EXPECT_EQ(e2.policy_id, std::optional<std::string>(""));

  // Only event 2 has an empty policy id; event 3's NULL policy id is not matched by "".
  auto by_empty_policy = store_.ListPolicyEvents("", -1, std::nullopt);
  ASSERT_TRUE(by_empty_policy.ok());
  EXPECT_EQ(EventIds(*by_empty_policy), (std::vector<std::int64_t>{2}));
}

TEST_F(EventsTest, EventWithBothIdsIsListedForEachAndAbsentIdsForNone) {
  Add("s1", "p1");
  Add(std::nullopt, "p1");
  Add("s1", std::nullopt);
  EXPECT_EQ(EventIds(store_.ListSessionEvents("s1", -1, std::nullopt).value()), (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(EventIds(store_.ListPolicyEvents("p1", -1, std::nullopt).value()), (std::vector<std::int64_t>{2, 1}));
  // Each query filters its own column, so an id that appears only as a session id is not found by
  // the policy query.
  EXPECT_TRUE(store_.ListPolicyEvents("s1", -1, std::nullopt)->empty());
}

TEST_F(EventsTest, LaterInsertGetsALargerIdEvenWithAnOlderTime) {
  Add("s1", std::nullopt, 2000);
  Add("s1", std::nullopt, 1000);
  // With cursor 0 the list is ascending by id. The second insert gets the larger id although its
  // created_at of 1000 is older.
  auto listed = store_.ListSessionEvents("s1", -1, 0);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_LT((*listed)[0].event_id, (*listed)[1].event_id);
  EXPECT_EQ((*listed)[1].created_at, 1000);
}

TEST_F(EventsTest, UnknownColumnFailsBeforeAnySql) {
  Add("s1", "p1");
  // Every prepare of this connection would fail: proof that none is made.
  sqlite3_limit(store_.connection(), SQLITE_LIMIT_SQL_LENGTH, 1);
  // The names are empty, or differ from the accepted ones by a trailing space, by case or by extra
  // text; each gets the same internal error.
  for (const char* column : {"subject_id", "", "session_id ", "POLICY_ID", "session_id OR 1=1"}) {
    SCOPED_TRACE(column);
    auto listed = store_.ListEvents(column, "s1", -1, std::nullopt);
    EXPECT_FALSE(listed.ok());
    EXPECT_EQ(listed.status().code(), "INTERNAL_ERROR");
    EXPECT_EQ(listed.status().message(), "unknown event query column");
  }
  // A valid column does reach prepare and fails under the one-byte length limit, showing that the
  // limit was in force for the loop above.
  EXPECT_EQ(store_.ListEvents("session_id", "s1", -1, std::nullopt).status().code(), "SQLITE_PREPARE_FAILED");
}

TEST_F(EventsTest, RejectedInsertRecordsNothing) {
  // The trigger aborts every insert. The error comes back as a step failure carrying the RAISE
  // text, and the count shows no row was kept.
  Exec("CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'event log sealed'); END;");
  Status status = store_.InsertEvent("policy", "p", "session", "s", "s", "p", "k", "{}", 1);
  EXPECT_EQ(status.code(), "SQLITE_STEP_FAILED");
  EXPECT_EQ(status.message(), "step: event log sealed");
  EXPECT_EQ(Cli("SELECT COUNT(*) FROM events;"), "0\n");
}

}  // namespace
}  // namespace vorn_policy::store
