// Event histories read page by page from a fake daemon that pages as the
// real one does, and shown as the one list a single answer would hold.

#include "commands/event_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/scoped_env.h"

namespace vorn_cli {
namespace {

using testing::CliTest;
using testing::FakeReply;
using testing::final_packet;
using testing::ProcessResult;

// The id is zero-padded to five digits, so no kind is a substring of another and each row can be
// searched for alone, e.g. kind-00001 is not found inside kind-00010.
std::string kind_of(std::int64_t id) {
  char kind[32];
  std::snprintf(kind, sizeof kind, "kind-%05lld", static_cast<long long>(id));
  return kind;
}

// created_at and payload vary with the id, so any reordering or mixing of events changes the
// compared data.
JsonObject event(std::int64_t id) {
  return {{"event_id", id},
          {"subject_type", "session"},
          {"subject_id", "S1"},
          {"source_type", "session"},
          {"source_id", "S1"},
          {"session_id", "S1"},
          {"policy_id", nullptr},
          {"kind", kind_of(id)},
          {"created_at", 1700000000 + id},
          {"payload_json_valid", true},
          {"payload", {{"n", id}}}};
}

// A session's log of events 1 to `total`, answered as events.list answers:
// without a cursor the newest first, with one the events after it oldest
// first, at most `page_size` of them (-1: all). A page of more than
// `largest_page` events is too large to send.
struct EventLog {
  std::int64_t total = 0;
  std::optional<std::int64_t> largest_page;
  std::optional<std::int64_t> fail_after;  // a page after this cursor fails

  // Example: with 2500 events, after 1000 and page_size 1000, ids 1001..2500 are kept oldest
  // first, cut to 1001..2000, and next_after_event_id is 2000. A request without after_event_id
  // gets its ids reversed, newest first.
  FakeReply answer(const JsonObject& request) const {
    const JsonObject& data = request["data"];
    const std::int64_t page_size = data.value("page_size", std::int64_t{-1});
    const bool cursor = data.contains("after_event_id");
    const std::int64_t after = data.value("after_event_id", std::int64_t{0});
    // With fail_after 1000, the walk's first page at cursor 0 is served and the second, at cursor
    // 1000, gets STORE_FAILED.
    if (fail_after && cursor && after >= *fail_after) return reply(false, "STORE_FAILED", JsonObject::object());
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= total; ++id) {
      if (id > after) ids.push_back(id);
    }
    if (!cursor) std::reverse(ids.begin(), ids.end());
    if (page_size > 0 && static_cast<std::int64_t>(ids.size()) > page_size) ids.resize(static_cast<std::size_t>(page_size));
    // The size check follows the cut to page_size, so it judges the page actually sent. With
    // largest_page 300 and 700 events, pages of 1000 (700 held) and 500 are refused, while 250
    // fits.
    if (largest_page && static_cast<std::int64_t>(ids.size()) > *largest_page) {
      return reply(false, "RESPONSE_TOO_LARGE", JsonObject::object());
    }
    JsonObject page = {{"ok", true}, {"session_id", "S1"}, {"policy_id", nullptr}, {"page_size", page_size}};
    page["after_event_id"] = cursor ? Json(after) : Json(nullptr);
    page["events"] = Json::array();
    for (const std::int64_t id : ids) page["events"].push_back(event(id));
    page["count"] = ids.size();
    // The highest id is taken whatever the order, so a reversed page without a cursor still names
    // its newest id.
    page["next_after_event_id"] = ids.empty() ? Json(nullptr) : Json(*std::max_element(ids.begin(), ids.end()));
    return reply(true, "OK", page);
  }

  // What one request without a cursor or a page size gets, however large.
  JsonObject single_answer() const {
    // Uses the same total with no limits, so the reference never fails or is too large. The
    // request has no cursor and no page size, so every event comes back newest first.
    const EventLog whole{total, std::nullopt, std::nullopt};
    const JsonObject request = {{"data", {{"session_id", "S1"}}}};
    return JsonObject::parse(whole.answer(request).packets[0])["data"];
  }

  static FakeReply reply(bool ok, const std::string& code, const JsonObject& data) {
    return FakeReply{{final_packet(ok, code, "events listed: session/S1", data)}};
  }
};

class EventHistoryTest : public CliTest {
 protected:
  void serve(const EventLog& log) {
    // The log is copied into the responder, so it stays valid after the caller's EventLog is gone.
    daemon_.set_responder([log](const JsonObject& request) { return log.answer(request); });
  }

  FinalEnvelope history() {
    testing::ScopedEnv env;
    // The socket path variable lives in the ScopedEnv for this exchange only, pointing it at the
    // fake daemon.
    env.set("VORN_POLICY_CORE_SOCKET_PATH", daemon_.socket_path().string());
    return exchange_event_history("S1", std::nullopt, [](const ProgressEnvelope&) {});
  }

  // "after_event_id/page_size" of each request.
  std::vector<std::string> pages_asked() const {
    std::vector<std::string> asked;
    for (const JsonObject& request : daemon_.request_objects()) {
      // dump gives the JSON text, so cursor 0 with size 1000 reads "0/1000".
      asked.push_back(request["data"]["after_event_id"].dump() + "/" + request["data"]["page_size"].dump());
    }
    return asked;
  }
};

TEST_F(EventHistoryTest, PagesMakeTheListOfASingleAnswer) {
  struct Case {
    const char* name;
    std::int64_t total;
    std::vector<std::string> pages;
  };
  // A page holding exactly page_size events counts as full. So 1000 events take a second, empty
  // request at cursor 1000, and 2500 take three, the last one short at 500.
  const Case cases[] = {
      {"no events", 0, {"0/1000"}},
      {"a small history", 3, {"0/1000"}},
      {"exactly one page", 1000, {"0/1000", "1000/1000"}},
      {"several pages", 2500, {"0/1000", "1000/1000", "2000/1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's daemon keeps requests across cases, so only those after this count belong to
    // the case.
    const std::size_t before = daemon_.requests().size();
    const EventLog log{c.total, std::nullopt, std::nullopt};
    serve(log);
    const FinalEnvelope answer = history();
    EXPECT_TRUE(answer.ok);
    // The pieced-together data must equal the single answer exactly, and raw["data"] must have
    // been rewritten to match it.
    EXPECT_EQ(answer.data, log.single_answer());
    EXPECT_EQ(answer.raw["data"], answer.data);
    const std::vector<std::string> asked = pages_asked();
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end()), c.pages);
  }
}

TEST_F(EventHistoryTest, APageTooLargeToSendIsAskedForInHalves) {
  const EventLog log{700, 300, std::nullopt};
  serve(log);
  const FinalEnvelope answer = history();
  EXPECT_TRUE(answer.ok) << answer.code;
  EXPECT_EQ(answer.data, log.single_answer());
  // The sizes 1000 and 500 are refused and 250 succeeds for 1..250. The walk then reads 251..500,
  // then 501..700, whose 200 events end it.
  EXPECT_EQ(pages_asked(), (std::vector<std::string>{"0/1000", "0/500", "0/250", "250/250", "500/250"}));
}

TEST_F(EventHistoryTest, AFailedPageIsTheAnswer) {
  // The first page succeeds and the one at cursor 1000 fails; that failure is returned in place of
  // the partial history.
  serve(EventLog{2500, std::nullopt, 1000});
  const FinalEnvelope answer = history();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.code, "STORE_FAILED");
}

TEST_F(EventHistoryTest, EveryEventCommandShowsTheWholeHistoryNewestFirst) {
  // A single answer of them all would be too large to send.
  serve(EventLog{2500, 1000, std::nullopt});
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"session", "events", "S1"}, {"policy", "events", "P1"}, {"events", "list", "--session-id", "S1"}}) {
    SCOPED_TRACE(words[0]);
    const ProcessResult result = cli(words);
    EXPECT_EQ(result.status, 0) << result.err;
    std::size_t rows = 0;
    // The count relies on each rendered row showing its kind once.
    for (std::size_t at = result.out.find("kind-"); at != std::string::npos; at = result.out.find("kind-", at + 1)) {
      ++rows;
    }
    EXPECT_EQ(rows, 2500u);
    // kind-02500 appearing before kind-00001 shows newest-first order.
    EXPECT_LT(result.out.find(kind_of(2500)), result.out.find(kind_of(1)));
  }
}

TEST_F(EventHistoryTest, ASmallHistoryLooksAsItDidInOneAnswer) {
  const EventLog log{3, std::nullopt, std::nullopt};
  // The answer one request without a cursor gets, whatever is asked.
  daemon_.set_responder([log](const JsonObject&) { return EventLog::reply(true, "OK", log.single_answer()); });
  const ProcessResult single = cli({"session", "events", "S1"});
  serve(log);
  const ProcessResult paged = cli({"session", "events", "S1"});
  EXPECT_EQ(paged.status, 0);
  // The paged run must render exactly what the single answer rendered.
  EXPECT_EQ(paged.out, single.out);
  EXPECT_NE(paged.out.find(kind_of(3)), std::string::npos);
}

}  // namespace
}  // namespace vorn_cli
