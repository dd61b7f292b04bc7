/*
 * Tests the session name tables and the Store's session operations, checking results through the
 * Store's API and also by raw SQL run with the fixture's Cli and Exec. The name tests need no
 * database: each value must name and parse back to itself, out-of-range values must name as
 * UNKNOWN, and parsing must reject any text but an exact name. The StoreTest fixture tests cover
 * round trips, NULL versus empty optional columns, missing and duplicate rows, and which columns
 * an update writes. They also cover list order and limits, and failures raised by stored bad names
 * or by a trigger.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "store_fixture.h"

namespace vorn_policy::store {
namespace {

using testing::StoreTest;

// Builds an OPEN row at stage CREATED whose created_at and updated_at both equal the given time,
// leaving the optional columns unset; each test changes fields after the call to set up its case.
SessionRow MakeSession(std::string id, std::int64_t created_at) {
  SessionRow row;
  row.session_id = std::move(id);
  row.state = SessionState::kOpen;
  row.stage_goal = SessionStatus::kCreated;
  row.target_id = "[\"t1\"]";
  row.profile_id = "[\"pr1\",\"pr2\"]";
  row.selector_summary_json = "{\"target_ids\":[\"t1\"],\"profile_ids\":[],\"policy_ids\":[]}";
  row.created_at = created_at;
  row.updated_at = created_at;
  return row;
}

// Reduces listed rows to their ids, so a whole order can be compared with one EXPECT_EQ.
std::vector<std::string> Ids(const std::vector<SessionRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.session_id);
  return ids;
}

// Each enumerator is checked against its stored name in both directions.
TEST(SessionNamesTest, NamesAndParsersAreExactInverses) {
  const std::pair<SessionState, const char*> states[] = {
      {SessionState::kOpen, "OPEN"}, {SessionState::kCommitted, "COMMITTED"}, {SessionState::kClosed, "CLOSED"}};
  for (const auto& [value, name] : states) {
    EXPECT_EQ(SessionStateName(value), name);
    auto parsed = ParseSessionState(name);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, value);
  }
  const char* statuses[] = {"CREATED", "PRE_CHECKED", "BACKED_UP", "APPLIED",
                            "VERIFIED", "COMMITTED", "MONITORED_COMMITTED"};
  // The loop relies on SessionStatus running 0 to 6 in stage order, so i is both the enum value
  // and the position in the name list.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(SessionStatusName(static_cast<SessionStatus>(i)), statuses[i]);
    auto parsed = ParseSessionStatus(statuses[i]);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(static_cast<int>(*parsed), i);
  }
  // One past the last value and -1 both lie outside the tables and must name as UNKNOWN rather
  // than index past either end.
  EXPECT_EQ(SessionStateName(static_cast<SessionState>(3)), "UNKNOWN");
  EXPECT_EQ(SessionStateName(static_cast<SessionState>(-1)), "UNKNOWN");
  EXPECT_EQ(SessionStatusName(static_cast<SessionStatus>(7)), "UNKNOWN");
  EXPECT_EQ(SessionStatusName(static_cast<SessionStatus>(-1)), "UNKNOWN");
}

TEST(SessionNamesTest, ParsersRefuseAnythingButTheExactName) {
  // Lower case, a leading or trailing space, a trailing newline, the empty string and the UNKNOWN
  // placeholder all fail.
  for (const char* text : {"open", "OPEN ", " OPEN", "", "UNKNOWN", "OPEN\n"}) {
    auto parsed = ParseSessionState(text);
    EXPECT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().code(), "INVALID_SESSION_STATE");
    // The message echoes the input text unchanged after its prefix.
    EXPECT_EQ(parsed.status().message(), std::string("unknown session state: ") + text);
  }
  for (const char* text : {"PRECHECKED", "created", "", "MONITORED_COMMITTED "}) {
    auto parsed = ParseSessionStatus(text);
    EXPECT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().code(), "INVALID_SESSION_STAGE_GOAL");
    EXPECT_EQ(parsed.status().message(), std::string("unknown session stage_goal: ") + text);
  }
}

using SessionsTest = StoreTest;

// Every field gets a non-default value, including a reason_json that is not JSON, so the store
// must write and read that text unchecked.
TEST_F(SessionsTest, InsertedRowReadsBackFieldForField) {
  SessionRow row = MakeSession("s1", 1700000000);
  row.state = SessionState::kCommitted;
  row.stage_goal = SessionStatus::kMonitoredCommitted;
  row.cursor_policy_id = "p2";
  row.reason_json = "not json at all";
  row.updated_at = 1700000123;
  ASSERT_TRUE(store_.InsertSession(row).ok());

  auto got = store_.GetSession("s1");
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_TRUE(got->has_value());
  const SessionRow& r = **got;
  EXPECT_EQ(r.session_id, "s1");
  EXPECT_EQ(r.state, SessionState::kCommitted);
  EXPECT_EQ(r.stage_goal, SessionStatus::kMonitoredCommitted);
  EXPECT_EQ(r.target_id, row.target_id);
  EXPECT_EQ(r.profile_id, row.profile_id);
  EXPECT_EQ(r.selector_summary_json, row.selector_summary_json);
  EXPECT_EQ(r.cursor_policy_id, std::optional<std::string>("p2"));
  EXPECT_EQ(r.reason_json, std::optional<std::string>("not json at all"));
  EXPECT_EQ(r.created_at, 1700000000);
  EXPECT_EQ(r.updated_at, 1700000123);
  // The raw read shows both enums are stored by name, not by number.
  EXPECT_EQ(Cli("SELECT state, stage_goal FROM sessions;"), "COMMITTED|MONITORED_COMMITTED\n");
}

TEST_F(SessionsTest, AbsentAndEmptyOptionalsBothReadBackAbsent) {
  SessionRow absent = MakeSession("absent", 1);
  SessionRow empty = MakeSession("empty", 2);
  // An empty string counts as present, so it is written as '' rather than NULL.
  empty.cursor_policy_id = "";
  empty.reason_json = "";
  ASSERT_TRUE(store_.InsertSession(absent).ok());
  ASSERT_TRUE(store_.InsertSession(empty).ok());
  // On disk the difference is kept: NULL for absent, '' for present-empty.
  EXPECT_EQ(Cli("SELECT session_id, cursor_policy_id IS NULL, reason_json IS NULL FROM sessions ORDER BY 1;"),
            "absent|1|1\nempty|0|0\n");
  // Although the two rows differ on disk, both read back with absent optionals.
  for (const char* id : {"absent", "empty"}) {
    SCOPED_TRACE(id);
    auto got = store_.GetSession(id);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE((*got)->cursor_policy_id.has_value());
    EXPECT_FALSE((*got)->reason_json.has_value());
  }
}

// A lookup of an unknown id succeeds with an empty optional, while an update of one fails with
// SESSION_NOT_FOUND naming the id.
TEST_F(SessionsTest, MissingSessionIsAnEmptyReadButANotFoundUpdate) {
  auto got = store_.GetSession("ghost");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  Status status = store_.UpdateSession(MakeSession("ghost", 1));
  EXPECT_EQ(status.code(), "SESSION_NOT_FOUND");
  EXPECT_EQ(status.message(), "session not found: ghost");
}

TEST_F(SessionsTest, DuplicateInsertFailsAtTheStepAndKeepsTheFirstRow) {
  ASSERT_TRUE(store_.InsertSession(MakeSession("s1", 1)).ok());
  // The second row reuses the id but changes the state and the time, so the raw read can tell
  // which row survived.
  SessionRow second = MakeSession("s1", 2);
  second.state = SessionState::kClosed;
  Status status = store_.InsertSession(second);
  // The UNIQUE violation surfaces from the step, prefixed "step: ", and the table still holds the
  // first row's OPEN and 1.
  EXPECT_EQ(status.code(), "SQLITE_STEP_FAILED");
  EXPECT_EQ(status.message(), "step: UNIQUE constraint failed: sessions.session_id");
  EXPECT_EQ(Cli("SELECT state, created_at FROM sessions;"), "OPEN|1\n");
}

TEST_F(SessionsTest, UpdateWritesOnlyTheMutableColumns) {
  SessionRow row = MakeSession("s1", 10);
  row.cursor_policy_id = "p1";
  row.reason_json = "{\"r\":1}";
  ASSERT_TRUE(store_.InsertSession(row).ok());

  // Every field of the update row differs from the stored one, including created_at, 99 against
  // 10.
  SessionRow changed = MakeSession("s1", 99);
  changed.state = SessionState::kClosed;
  changed.stage_goal = SessionStatus::kVerified;
  changed.target_id = "changed";
  changed.profile_id = "changed";
  changed.selector_summary_json = "changed";
  changed.cursor_policy_id = std::nullopt;
  changed.reason_json = "{\"r\":2}";
  changed.updated_at = 50;
  ASSERT_TRUE(store_.UpdateSession(changed).ok());
  // Only state, stage_goal, cursor_policy_id, reason_json and updated_at change; target_id,
  // profile_id, selector_summary_json and created_at keep their inserted values. The absent
  // cursor_policy_id clears the stored p1 to NULL, which coalesce shows as <NULL>.
  EXPECT_EQ(Cli("SELECT state, stage_goal, target_id, profile_id, selector_summary_json, "
                "coalesce(cursor_policy_id, '<NULL>'), reason_json, created_at, updated_at FROM sessions;"),
            "CLOSED|VERIFIED|[\"t1\"]|[\"pr1\",\"pr2\"]|{\"target_ids\":[\"t1\"],\"profile_ids\":[],\"policy_ids\":[]}|"
            "<NULL>|{\"r\":2}|10|50\n");
}

TEST_F(SessionsTest, ListIsNewestFirstAndSameSecondLaterInsertFirst) {
  // Insert order differs from time order, so the list has to sort by created_at descending. same-a
  // and same-b share 200, and the later inserted same-b must come first.
  ASSERT_TRUE(store_.InsertSession(MakeSession("old", 100)).ok());
  ASSERT_TRUE(store_.InsertSession(MakeSession("same-a", 200)).ok());
  ASSERT_TRUE(store_.InsertSession(MakeSession("newest", 300)).ok());
  ASSERT_TRUE(store_.InsertSession(MakeSession("same-b", 200)).ok());
  ASSERT_TRUE(store_.InsertSession(MakeSession("oldest", 50)).ok());

  struct Case {
    std::int64_t limit;
    std::vector<std::string> ids;
  };
  // Any negative limit means no limit, 0 gives an empty list and 100 gives all five rows. Limit 2
  // ends between same-b and same-a, so the tie order decides which row is returned.
  const Case cases[] = {
      {-1, {"newest", "same-b", "same-a", "old", "oldest"}},
      {-7, {"newest", "same-b", "same-a", "old", "oldest"}},
      {2, {"newest", "same-b"}},
      {3, {"newest", "same-b", "same-a"}},
      {0, {}},
      {100, {"newest", "same-b", "same-a", "old", "oldest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto listed = store_.ListSessions(c.limit);
    ASSERT_TRUE(listed.ok()) << listed.status().message();
    EXPECT_EQ(Ids(*listed), c.ids);
  }
}

// A whole list is sorted apart from SQLite while every created_at is an
// integer; a stored value of another kind must still give SQLite's order.
TEST_F(SessionsTest, WholeListKeepsSqliteOrderWhenCreatedAtIsNotAnInteger) {
  ASSERT_TRUE(store_.InsertSession(MakeSession("old", 100)).ok());
  ASSERT_TRUE(store_.InsertSession(MakeSession("newest", 300)).ok());
  ASSERT_TRUE(store_.InsertSession(MakeSession("same-a", 200)).ok());
  // These raw inserts store created_at as the real 250.5 and as the text 'late'. SQLite orders
  // every text above every number, so 'text' leads the descending list and 250.5 falls between 300
  // and 200.
  Exec("INSERT INTO sessions VALUES ('real', 'OPEN', 'CREATED', '', '', '{}', NULL, NULL, 250.5, 1);");
  Exec("INSERT INTO sessions VALUES ('text', 'OPEN', 'CREATED', '', '', '{}', NULL, NULL, 'late', 1);");
  ASSERT_TRUE(store_.InsertSession(MakeSession("same-b", 200)).ok());
  // same-b still precedes same-a, the tie broken by insert order as in the all-integer case.
  const std::vector<std::string> expected = {"text", "newest", "real", "same-b", "same-a", "old"};
  // -1 and 100 both ask for the whole list, and both must give the same order.
  for (std::int64_t limit : {std::int64_t{-1}, std::int64_t{100}}) {
    SCOPED_TRACE(limit);
    auto listed = store_.ListSessions(limit);
    ASSERT_TRUE(listed.ok()) << listed.status().message();
    EXPECT_EQ(Ids(*listed), expected);
  }
}

// The first case has only a bad state, the second only a bad stage_goal, and the third both. Its
// state error shows that state is checked before stage_goal.
TEST_F(SessionsTest, StoredNamesThatAreNotExactFailReadsStateFirst) {
  ASSERT_TRUE(store_.InsertSession(MakeSession("good", 500)).ok());
  struct Case {
    const char* state;
    const char* stage_goal;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"open", "CREATED", "INVALID_SESSION_STATE", "unknown session state: open"},
      {"OPEN", "PRECHECKED", "INVALID_SESSION_STAGE_GOAL", "unknown session stage_goal: PRECHECKED"},
      {"committed", "PRECHECKED", "INVALID_SESSION_STATE", "unknown session state: committed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The bad row is deleted before each case so the same id can be inserted again.
    Exec("DELETE FROM sessions WHERE session_id='bad';");
    std::string insert = std::string("INSERT INTO sessions VALUES ('bad', '") + c.state + "', '" + c.stage_goal +
                         "', '', '', '{}', NULL, NULL, 1, 1);";
    Exec(insert.c_str());
    auto got = store_.GetSession("bad");
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(got.status().code(), c.code);
    EXPECT_EQ(got.status().message(), c.message);
    // The good row listed before the bad one is dropped with the failure.
    auto listed = store_.ListSessions(-1);
    EXPECT_FALSE(listed.ok());
    EXPECT_FALSE(listed.ok());
    EXPECT_EQ(listed.status().code(), c.code);
    EXPECT_EQ(listed.status().message(), c.message);
  }
}

// A trigger aborting any update to CLOSED makes the step fail. Its RAISE text comes back after
// "step: ", and the row staying OPEN shows the update left no change.
TEST_F(SessionsTest, WriteFailureFromATriggerIsReturnedAsAStepFailure) {
  ASSERT_TRUE(store_.InsertSession(MakeSession("s1", 1)).ok());
  Exec("CREATE TRIGGER no_close BEFORE UPDATE ON sessions WHEN NEW.state = 'CLOSED' "
       "BEGIN SELECT RAISE(ABORT, 'sessions cannot close'); END;");
  SessionRow row = MakeSession("s1", 1);
  row.state = SessionState::kClosed;
  Status status = store_.UpdateSession(row);
  EXPECT_EQ(status.code(), "SQLITE_STEP_FAILED");
  EXPECT_EQ(status.message(), "step: sessions cannot close");
  EXPECT_EQ(Cli("SELECT state FROM sessions;"), "OPEN\n");
}

}  // namespace
}  // namespace vorn_policy::store
