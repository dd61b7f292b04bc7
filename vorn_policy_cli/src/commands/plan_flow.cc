#include "commands/plan_flow.h"

#include <unistd.h>

#include <vector>

#include "commands/confirmation.h"
#include "commands/daemon_request.h"
#include "commands/input_error.h"
#include "render/answer_values.h"

namespace vorn_cli {
namespace {

void ignore_progress(const ProgressEnvelope&) {}

// Where a plan that needs confirmation and its prompt are shown: standard
// output, unless that is no terminal while standard input is one. Then
// the operator who is to answer would not see them (the output goes to a
// file or a pipe) and the command would seem to hang, so standard error.
Console& dialogue_console() {
  const bool answered_at_a_terminal = ::isatty(STDIN_FILENO) == 1;
  return answered_at_a_terminal && !stdout_console().is_terminal() ? stderr_console() : stdout_console();
}

// Whether the operator agreed to a plan that needs it; throws where the
// flow wants a terminal and standard input is none.
bool agreed(const Invocation& call, const PlanFlow& flow, Console& dialogue) {
  if (flow.refused_off_terminal && ::isatty(STDIN_FILENO) == 0) {
    throw CliInputError(call.command + " " + std::string(*flow.refused_off_terminal));
  }
  return call.args.yes || ask_confirmation(flow.prompt, dialogue);
}

}  // namespace

int run_plan_flow(const Invocation& call, const PlanFlow& flow, const RequestEnvelope& plan_request,
                  const ExecuteRequest& execute_request) {
  const FinalEnvelope plan = exchange_request(plan_request, ignore_progress);
  if (render_if_failed(plan)) return 1;
  const bool needs_confirmation = render::is_set(render::member(plan.data, "requires_confirmation"));
  if (call.args.dry_run) {
    render_final(plan, false);
    return 0;
  }
  if (needs_confirmation) {
    Console& dialogue = dialogue_console();
    render_final(plan, false, &dialogue);
    if (!agreed(call, flow, dialogue)) {
      // Where the operator answered, not into a file they are not watching.
      dialogue.print(flow.cancelled);
      return 0;
    }
  }
  std::vector<ProgressEnvelope> progress_history;
  const RequestEnvelope execute = execute_request(render::string_member(plan.data, "plan_signature"),
                                                  needs_confirmation || call.args.yes);
  const FinalEnvelope result =
      flow.shows_progress ? exchange_request(execute, capture_progress(progress_history))
                          : exchange_request(execute, ignore_progress);
  render_final(result, false, nullptr, flow.shows_progress ? &progress_history : nullptr);
  return result.ok ? 0 : 1;
}

}  // namespace vorn_cli
