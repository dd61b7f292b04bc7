#pragma once

// What every command that talks to the daemon ends in: the exchange that
// turns an unreachable daemon into an ordinary failed answer, and the
// send-render-status step. Single-threaded.

#include <vector>

#include "commands/invocation.h"
#include "protocol/exchange.h"
#include "render/final.h"

namespace vorn_cli {

// The daemon-unavailable answer for a connect that failed: code
// "DAEMON_UNAVAILABLE", a message chosen by the error's reason alone.
FinalEnvelope connection_error_final(const RequestEnvelope& request, const DaemonConnectionError& error);

// Exchanges `request` on the daemon's socket; a daemon that cannot be
// reached answers with connection_error_final.
FinalEnvelope exchange_request(const RequestEnvelope& request, const ProgressSink& progress_renderer = render_progress);

// Renders a not-ok answer and says whether it was one.
bool render_if_failed(const FinalEnvelope& answer);

// The sink that keeps every progress record in `history`, in arrival order,
// and passes it to the live-progress hook.
ProgressSink capture_progress(std::vector<ProgressEnvelope>& history);

// Renders `answer` with the progress that came before it and the command's
// pager mode; returns 0 for an ok answer, else 1, and 1 for an ok answer
// that names failed or skipped policies where the command's row judges
// them.
int show_answer(const Invocation& call, const FinalEnvelope& answer, const std::vector<ProgressEnvelope>& progress);

// Exchanges `request`, then show_answer.
int send(const Invocation& call, const RequestEnvelope& request);

}  // namespace vorn_cli
