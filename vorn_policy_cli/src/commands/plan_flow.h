#pragma once

// The commands that make two requests: a signed plan, then, once the
// operator agreed where the plan needs it, its execution. One flow serves
// session create and the parameter imports; what differs between them is
// data. A plan that needs confirmation, its prompt and a refusal's line go
// to standard error when standard output is no terminal but standard input
// is one, where the operator answers. Single-threaded; may read one answer line from
// standard input.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/invocation.h"
#include "protocol/envelope.h"

namespace vorn_cli {

struct PlanFlow {
  // Asked when the plan needs confirmation, and printed when refused.
  std::string_view prompt;
  std::string_view cancelled;
  // Set where confirmation must come from a terminal: the refusal's text
  // after the command's words, for standard input that is none.
  std::optional<std::string_view> refused_off_terminal;
  // Whether the execution's progress is shown with its answer.
  bool shows_progress;
};

// The execution request from the plan's signature and whether the plan is
// confirmed (by the operator or by --yes).
using ExecuteRequest = std::function<RequestEnvelope(const std::string& signature, bool confirmed)>;

// A failed plan or execution is rendered and gives 1; a dry run shows the
// plan and a refusal the cancel line, and both give 0 without executing.
// The dry run and --yes come from the command's arguments.
int run_plan_flow(const Invocation& call, const PlanFlow& flow, const RequestEnvelope& plan_request,
                  const ExecuteRequest& execute_request);

}  // namespace vorn_cli
