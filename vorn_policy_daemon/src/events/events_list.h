#pragma once

// events.list: one page of the event log of a session or of a policy, each
// stored payload text turned back into JSON. Reads the store only, on the
// caller's thread, without the policy runtime mutex.
//
// Paging works on event ids, which only grow: without a cursor a page holds
// the newest events, newest first; with one, the events after it, oldest
// first. Every non-empty page names its highest id as the next cursor, so a
// client can show the latest events and then follow the log forward.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "store/store.h"

namespace vorn_policy::events {

struct EventsListOptions {
  // Exactly one of the two is set.
  std::optional<std::string> session_id;
  std::optional<std::string> policy_id;
  std::int64_t page_size = -1;                 // -1: no limit; otherwise at least 1
  std::optional<std::int64_t> after_event_id;  // at least 0
};

struct EventsPageEntry {
  // The row as read; its payload text is kept only when it is not valid
  // JSON, to be shown raw.
  store::EventRow row;
  bool payload_json_valid = false;
  base::Json payload;  // null unless the stored text is valid JSON
};

// A row whose payload does not parse is listed all the same, with its text
// kept raw: an unreadable payload never hides the event or fails the page.
EventsPageEntry MakeEventsPageEntry(store::EventRow&& row);

// The highest event id among the entries; none for an empty page.
std::optional<std::int64_t> NextAfterEventId(const std::vector<EventsPageEntry>& entries);

struct EventsPage {
  base::Status status = base::UnsetStatus();  // a success carries the answer's message
  std::optional<std::string> session_id;
  std::optional<std::string> policy_id;
  std::int64_t page_size = -1;
  std::optional<std::int64_t> after_event_id;
  std::vector<EventsPageEntry> events;
  std::optional<std::int64_t> next_after_event_id;
};

// Reads the page with one store call. A store failure gives a page with the
// store's status, the options echoed and no entries.
void RunEventsList(EventsPage& page, store::Store& store, const EventsListOptions& options);

}  // namespace vorn_policy::events
