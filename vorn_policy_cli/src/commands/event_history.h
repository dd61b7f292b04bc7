#pragma once

// The event history of a session or a policy, read from the daemon page by
// page and shown as the one list a single answer would hold. A long
// history in one answer would pass the 4 MiB a client reads (ten thousand
// ordinary events already do), so the history is walked forward from the
// first event instead, each page well below that bound, and put together
// again newest first. Single-threaded.

#include <cstdint>
#include <optional>
#include <string>

#include "commands/invocation.h"
#include "protocol/exchange.h"

namespace vorn_cli {

// Events asked for per request; a page the daemon finds too large to send
// is asked for again in halves.
inline constexpr std::int64_t kEventPageSize = 1000;

// The whole history as the answer events.list gives without a cursor or a
// page size: the events newest first, "count" all of them, "page_size" -1,
// "after_event_id" null and "next_after_event_id" the highest id. A page
// that fails, or that is no page of events, is returned as it came.
// Exactly one of the two ids is given.
FinalEnvelope exchange_event_history(const std::optional<std::string>& session_id,
                                     const std::optional<std::string>& policy_id, const ProgressSink& on_progress);

// exchange_event_history, then the answer is shown as send shows one.
int send_event_history(const Invocation& call, const std::optional<std::string>& session_id,
                       const std::optional<std::string>& policy_id);

}  // namespace vorn_cli
