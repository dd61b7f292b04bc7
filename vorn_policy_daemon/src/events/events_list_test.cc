/*
 * Tests RunEventsList against a real store fixture: paging order and cursors, session against
 * policy selection, whole-id matching, per-row payload parsing, and the page left after a store
 * failure. Event ids are taken to run 1, 2, 3 in insertion order.
 */
#include "events/events_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace vorn_policy::events {
namespace {

using base::DumpCompact;

std::vector<std::int64_t> Ids(const EventsPage& page) {
  std::vector<std::int64_t> ids;
  for (const EventsPageEntry& entry : page.events) ids.push_back(entry.row.event_id);
  return ids;
}

class EventsListTest : public testing::StoreTest {
 protected:
  // Subject, kind and time stay fixed; only the session and policy columns and the payload vary
  // between rows.
  void Add(std::optional<std::string_view> session_id, std::optional<std::string_view> policy_id,
           std::string_view payload = "{}") {
    base::Status status =
        store_.InsertEvent("policy", "p1", "session", "s1", session_id, policy_id, "kind", payload, 100);
    ASSERT_TRUE(status.ok()) << status.message();
  }

  EventsPage List(EventsListOptions options) {
    EventsPage page;
    RunEventsList(page, store_, options);
    return page;
  }

  static EventsListOptions ForPolicy(std::string id, std::int64_t page_size = -1,
                                     std::optional<std::int64_t> after = std::nullopt) {
    EventsListOptions options;
    options.policy_id = std::move(id);
    options.page_size = page_size;
    options.after_event_id = after;
    return options;
  }
};

// Events 4, 7 and 9 belong to p1; the others to neither p1 nor its session.
TEST_F(EventsListTest, PagesNewestFirstThenForwardFromTheCursor) {
  for (int id = 1; id <= 10; ++id) {
    const bool mine = id == 4 || id == 7 || id == 9;
    Add(std::nullopt, mine ? std::optional<std::string_view>("p1") : std::optional<std::string_view>("p2"));
  }
  struct Case {
    std::int64_t page_size;
    std::optional<std::int64_t> after;
    std::vector<std::int64_t> ids;
    std::optional<std::int64_t> next;
  };
  // Trace of the first case: with no cursor the page is newest first and holds two rows, 9 and 7,
  // and the next cursor is the highest id, 9. With cursor 4 the same size gives 7 then 9. A cursor
  // at or past the last id (9 or 100) gives an empty page and no next cursor.
  const std::vector<Case> cases = {
      {2, std::nullopt, {9, 7}, 9},
      {-1, std::nullopt, {9, 7, 4}, 9},
      {50, std::nullopt, {9, 7, 4}, 9},
      {2, 4, {7, 9}, 9},
      {1, 4, {7}, 7},
      {-1, 0, {4, 7, 9}, 9},
      {2, 9, {}, std::nullopt},
      {2, 100, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("page_size " + std::to_string(c.page_size) + " after " +
                 (c.after ? std::to_string(*c.after) : std::string("none")));
    EventsPage page = List(ForPolicy("p1", c.page_size, c.after));
    ASSERT_TRUE(page.status.ok());
    EXPECT_EQ(page.status.message(), "events listed: policy/p1");
    EXPECT_EQ(Ids(page), c.ids);
    EXPECT_EQ(page.next_after_event_id, c.next);
    // Options are echoed unchanged, including -1 for no limit.
    EXPECT_EQ(page.page_size, c.page_size);
    EXPECT_EQ(page.after_event_id, c.after);
  }
}

// A session's listing holds every row carrying its id, whatever the subject.
TEST_F(EventsListTest, SessionListingChoosesRowsByTheirSessionColumn) {
  // Rows 1 to 4: s1 is on rows 1 and 3 only, so row 4 is left out even though its policy is p1.
  Add("s1", "p1");
  Add(std::nullopt, "p1");
  Add("s1", std::nullopt);
  Add("s2", "p1");
  EventsListOptions options;
  options.session_id = "s1";
  EventsPage page = List(options);
  ASSERT_TRUE(page.status.ok());
  EXPECT_EQ(page.status.message(), "events listed: session/s1");
  EXPECT_EQ(Ids(page), (std::vector<std::int64_t>{3, 1}));
  // Row 3 has no policy and row 1 has p1: the session column alone decides.
  EXPECT_EQ(page.events[0].row.policy_id, std::nullopt);
  EXPECT_EQ(page.events[1].row.policy_id, std::optional<std::string>("p1"));
}

TEST_F(EventsListTest, IdsMatchWholeNeverAPrefixUpToANul) {
  Add(std::nullopt, "p1");
  // Four bytes with a NUL inside; a match cut at the NUL would find the p1 row.
  EventsPage page = List(ForPolicy(std::string("p1\0x", 4)));
  ASSERT_TRUE(page.status.ok());
  EXPECT_TRUE(page.events.empty());
  EXPECT_EQ(page.next_after_event_id, std::nullopt);
}

TEST_F(EventsListTest, EachPayloadIsParsedOnItsOwnAndKeptRawWhenInvalid) {
  // 32 levels of nesting parse and 33 do not, which marks the parser's depth limit.
  std::string deep_ok(32, '[');
  deep_ok += std::string(32, ']');
  std::string too_deep(33, '[');
  too_deep += std::string(33, ']');
  struct Case {
    std::string stored;
    bool valid;
    std::string payload;  // compact text of the parsed payload when valid
  };
  // The first case shows that the compact dump keeps member order, b before a, rather than
  // sorting.
  const std::vector<Case> cases = {
      {"{\"b\":1,\"a\":[true,null]}", true, "{\"b\":1,\"a\":[true,null]}"},
      {" 42 ", true, "42"},
      {"null", true, "null"},
      {"\"text\"", true, "\"text\""},
      {deep_ok, true, deep_ok},
      {"{\"a\":1", false, ""},
      {"", false, ""},
      {"{\"a\":1} x", false, ""},
      {"[1,]", false, ""},
      {"NaN", false, ""},
      {"\"\xff\"", false, ""},
      {too_deep, false, ""},
      // A NUL does not end the text: what follows it is kept with it.
      {std::string("{}\0{}", 5), false, ""},
  };
  for (const Case& c : cases) Add(std::nullopt, "p1", c.stored);

  // Cursor 0 with no limit lists oldest first, so entry i is the row of case i.
  EventsPage page = List(ForPolicy("p1", -1, 0));
  ASSERT_TRUE(page.status.ok());
  ASSERT_EQ(page.events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("stored payload #" + std::to_string(i));
    const EventsPageEntry& entry = page.events[i];
    EXPECT_EQ(entry.payload_json_valid, cases[i].valid);
    if (cases[i].valid) {
      EXPECT_EQ(DumpCompact(entry.payload), cases[i].payload);
    } else {
      EXPECT_TRUE(entry.payload.is_null());
      // Invalid payloads come back byte for byte, including the bytes after a NUL.
      EXPECT_EQ(entry.row.payload_json, cases[i].stored);
    }
  }
}

TEST_F(EventsListTest, StoreFailureEchoesTheRequestWithoutEntries) {
  Add(std::nullopt, "p1");
  // Dropping the table makes the store's query fail to prepare.
  Exec("DROP TABLE events;");
  EventsPage page = List(ForPolicy("p1", 5, 2));
  EXPECT_EQ(page.status.code(), "SQLITE_PREPARE_FAILED");
  EXPECT_NE(page.status.message().find("no such table: events"), std::string::npos) << page.status.message();
  // All options are echoed even though the store call failed.
  EXPECT_EQ(page.policy_id, std::optional<std::string>("p1"));
  EXPECT_EQ(page.session_id, std::nullopt);
  EXPECT_EQ(page.page_size, 5);
  EXPECT_EQ(page.after_event_id, std::optional<std::int64_t>(2));
  EXPECT_TRUE(page.events.empty());
  EXPECT_EQ(page.next_after_event_id, std::nullopt);
}

}  // namespace
}  // namespace vorn_policy::events
