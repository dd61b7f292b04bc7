#pragma once

// What every handler that talks to the daemon ends in: the socket choice,
// the exchange that turns an unreachable daemon into an ordinary failed
// answer, the send-render-exit step, and the confirmation prompt of the
// plan flows. Single-threaded.

#include <string>
#include <string_view>
#include <vector>

#include "protocol/exchange.h"
#include "render/final.h"

namespace vorn_cli::detail {

// The daemon-unavailable answer for a connect that failed: code
// "DAEMON_UNAVAILABLE", a message chosen by the error's reason alone.
FinalEnvelope connection_error_final(const RequestEnvelope& request, const DaemonConnectionError& error);

FinalEnvelope exchange_request(const RequestEnvelope& request, const ProgressSink& progress_renderer = render_progress);

// The sink that keeps every progress record in `history`, in arrival order,
// and passes it to the live-progress hook.
ProgressSink capture_progress(std::vector<ProgressEnvelope>& history);

// Exchanges, renders the answer with the progress that came before it, and
// ends the process with status 1 (ProcessExit) when the answer is not ok.
void send(const RequestEnvelope& request, PagerMode pager = PagerMode::kNever);

// Renders a not-ok answer and ends with status 1; returns for an ok one.
void render_if_failed_and_exit(const FinalEnvelope& final);

// Writes `prompt` to standard output and reads one answer line; only "y" or
// "yes" (any case, surrounding white space ignored) is consent. The end of
// standard input is a refusal.
bool ask_confirmation(std::string_view prompt);
bool is_consent(std::string_view answer);

// A member tested for truth: absent, null, false, 0 and empty texts, arrays
// and objects are false.
bool is_set(const JsonObject& data, const char* key);
// A string member, or "" when absent or of another kind.
std::string string_member(const JsonObject& data, const char* key);

}  // namespace vorn_cli::detail
