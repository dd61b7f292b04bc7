#include "commands/event_history.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "commands/daemon_request.h"
#include "protocol/request_builders.h"
#include "render/answer_values.h"

namespace vorn_cli {
namespace {

constexpr std::string_view kTooLarge = "RESPONSE_TOO_LARGE";

// The pages read so far: every event in the order the pages hold them, and
// the last page with its cursor.
struct Walk {
  Json events = Json::array();
  Json highest_id;  // the cursor of the last page that held events
  FinalEnvelope last;
};

// Sets `key` where `data` has it, so that no member the daemon did not send
// appears.
void replace(Json& data, std::string_view key, Json value) {
  const auto found = data.find(key);
  if (found != data.end()) *found = std::move(value);
}

std::int64_t event_id_of(const Json& event) {
  const Json& id = render::member(event, "event_id");
  return id.is_number_integer() ? id.get<std::int64_t>() : std::numeric_limits<std::int64_t>::min();
}

FinalEnvelope as_one_answer(Walk walk) {
  FinalEnvelope answer = std::move(walk.last);
  Json& data = answer.data;
  const auto count = static_cast<std::int64_t>(walk.events.size());
  replace(data, "page_size", -1);
  replace(data, "after_event_id", nullptr);
  // Newest first, as one answer without a cursor lists them; ids only grow.
  std::stable_sort(walk.events.begin(), walk.events.end(),
                   [](const Json& a, const Json& b) { return event_id_of(a) > event_id_of(b); });
  replace(data, "events", std::move(walk.events));
  replace(data, "count", count);
  replace(data, "next_after_event_id", std::move(walk.highest_id));
  if (answer.raw.is_object()) answer.raw["data"] = data;
  return answer;
}

// Adds `page`'s events to `walk`; returns the cursor to go on from, or none
// when this page was the last.
std::optional<std::int64_t> take_page(Walk& walk, FinalEnvelope page, std::int64_t after, std::int64_t page_size) {
  const Json& events = render::member(page.data, "events");
  walk.events.insert(walk.events.end(), events.begin(), events.end());
  const Json& next = render::member(page.data, "next_after_event_id");
  if (!events.empty()) walk.highest_id = next;
  walk.last = std::move(page);
  // A short page is the last one; a cursor that does not move on would
  // read the same page for ever.
  const bool full = static_cast<std::int64_t>(events.size()) >= page_size;
  if (!full || !next.is_number_integer() || next.get<std::int64_t>() <= after) return std::nullopt;
  return next.get<std::int64_t>();
}

}  // namespace

FinalEnvelope exchange_event_history(const std::optional<std::string>& session_id,
                                     const std::optional<std::string>& policy_id, const ProgressSink& on_progress) {
  Walk walk;
  std::int64_t page_size = kEventPageSize;
  std::optional<std::int64_t> after = 0;
  while (after.has_value()) {
    FinalEnvelope page = exchange_request(events_list_request(session_id, policy_id, *after, page_size), on_progress);
    if (!page.ok && page.code == kTooLarge && page_size > 1) {
      page_size /= 2;
      continue;
    }
    if (!page.ok || !render::member(page.data, "events").is_array()) return page;
    after = take_page(walk, std::move(page), *after, page_size);
  }
  return as_one_answer(std::move(walk));
}

int send_event_history(const Invocation& call, const std::optional<std::string>& session_id,
                       const std::optional<std::string>& policy_id) {
  std::vector<ProgressEnvelope> progress_history;
  const FinalEnvelope history = exchange_event_history(session_id, policy_id, capture_progress(progress_history));
  return show_answer(call, history, progress_history);
}

}  // namespace vorn_cli
