#pragma once

// The handlers of the parameter documents of a session or a policy: show
// and export what the daemon exports, validate a document (the plan of an
// import alone), and import it (plan, confirmation, execution). Each
// returns the exit status; local file problems and an answer without its
// document are CliInputError. Called by the command line's binding;
// single-threaded.

#include "commands/invocation.h"

namespace vorn_cli {

int session_show_params(const Invocation& call);
int session_export_params(const Invocation& call);
int session_validate_params(const Invocation& call);
int session_import_params(const Invocation& call);

int policy_show_params(const Invocation& call);
int policy_export_params(const Invocation& call);
int policy_validate_params(const Invocation& call);
int policy_import_params(const Invocation& call);

}  // namespace vorn_cli
