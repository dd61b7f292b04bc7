#pragma once

// The handlers of the commands that send one request, and of session
// create. Each builds its request from its arguments, exchanges it and
// renders the answer, and returns the exit status: 0 for an ok answer,
// else 1. Called by the command line's binding; single-threaded.

#include "commands/invocation.h"

namespace vorn_cli {

int check_resources(const Invocation& call);
int list_resources(const Invocation& call);
// One resource type's list, show and check: the row names the module and
// the id member.
int list_resource(const Invocation& call);
int show_resource(const Invocation& call);
int check_resource(const Invocation& call);

int session_list(const Invocation& call);
// Status and the stage actions: the row names the action.
int session_action(const Invocation& call);
int session_close(const Invocation& call);
int session_discard(const Invocation& call);
int session_events(const Invocation& call);
// Plan, confirmation on a terminal, execution.
int session_create(const Invocation& call);

int policy_status(const Invocation& call);
int policy_monitor(const Invocation& call);
int policy_events(const Invocation& call);
// Exactly one of the two ids; the command line checks that before.
int events_list(const Invocation& call);

}  // namespace vorn_cli
