#pragma once

// The handler of every registered command, named after its command words.
// Each builds its request(s), exchanges them with the daemon and renders the
// answer; a not-ok answer ends the process with status 1 (ProcessExit).

#include "commands/app.h"

namespace vorn_cli {

// One request each.
void check(const Invocation& call);
void resources_check(const Invocation& call);
void list_resources(const Invocation& call);
void list_resource(const Invocation& call);   // target/profile/policy list
void show_resource(const Invocation& call);   // target/profile/policy show
void check_resource(const Invocation& call);  // target/profile/policy check
void session_list(const Invocation& call);
void session_status(const Invocation& call);
void session_pre_check(const Invocation& call);
void session_backup(const Invocation& call);
void session_apply(const Invocation& call);
void session_verify(const Invocation& call);
void session_commit(const Invocation& call);
void session_rollback(const Invocation& call);
void session_monitor(const Invocation& call);
void session_close(const Invocation& call);
void session_discard(const Invocation& call);
void session_events(const Invocation& call);
void policy_status(const Invocation& call);
void policy_monitor(const Invocation& call);
void policy_events(const Invocation& call);
void events_list(const Invocation& call);

// Plan, confirmation and execution.
void session_create(const Invocation& call);
void session_import_params(const Invocation& call);
void policy_import_params(const Invocation& call);

// Parameter documents.
void session_show_params(const Invocation& call);
void session_export_params(const Invocation& call);
void session_validate_params(const Invocation& call);
void policy_show_params(const Invocation& call);
void policy_export_params(const Invocation& call);
void policy_validate_params(const Invocation& call);

// No request: writes a completion script below the home directory.
void completion_install(const Invocation& call);

}  // namespace vorn_cli
