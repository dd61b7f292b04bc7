/*
 * Builds an events page from one store call. The options are echoed into the page, and the session
 * or policy query is chosen by which id is set. Each row is parsed into JSON where it can be, and
 * the next cursor is the highest id seen.
 */
#include "events/events_list.h"

#include <utility>

namespace vorn_policy::events {

EventsPageEntry MakeEventsPageEntry(store::EventRow&& row) {
  EventsPageEntry entry;
  base::Result<base::Json> parsed = base::ParseJsonStrict(row.payload_json);
  if (parsed.ok()) {
    entry.payload_json_valid = true;
    entry.payload = std::move(*parsed);
    // The text is dropped only once it has parsed; a row that fails keeps its text and a null
    // payload.
    row.payload_json.clear();
  }
  entry.row = std::move(row);
  return entry;
}

std::optional<std::int64_t> NextAfterEventId(const std::vector<EventsPageEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  // This takes the maximum, not the first or last entry, because pages without a cursor run newest
  // first and pages with one run oldest first.
  std::int64_t highest = entries.front().row.event_id;
  for (const EventsPageEntry& entry : entries) {
    if (entry.row.event_id > highest) highest = entry.row.event_id;
  }
  return highest;
}

void RunEventsList(EventsPage& page, store::Store& store, const EventsListOptions& options) {
  // Reset first, so that entries or a cursor from an earlier use of `page` cannot survive the
  // early return on failure.
  page = EventsPage{};
  page.session_id = options.session_id;
  page.policy_id = options.policy_id;
  page.page_size = options.page_size;
  page.after_event_id = options.after_event_id;

  const bool by_session = options.session_id.has_value();
  const std::string& id = by_session ? *options.session_id : options.policy_id.value_or(std::string());
  base::Result<std::vector<store::EventRow>> rows =
      by_session ? store.ListSessionEvents(id, options.page_size, options.after_event_id)
                 : store.ListPolicyEvents(id, options.page_size, options.after_event_id);
  if (!rows.ok()) {
    page.status = rows.status();
    return;
  }

  page.status = base::OkStatus("events listed: " + std::string(by_session ? "session/" : "policy/") + id);
  page.events.reserve(rows->size());
  for (store::EventRow& row : *rows) page.events.push_back(MakeEventsPageEntry(std::move(row)));
  page.next_after_event_id = NextAfterEventId(page.events);
}

}  // namespace vorn_policy::events
