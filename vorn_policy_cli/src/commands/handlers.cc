#include "commands/handlers.h"

#include "commands/command_support.h"
#include "protocol/request_builders.h"

namespace vorn_cli {
namespace {

void session_action(const std::string& action, const Invocation& call) {
  detail::send(session_id_request(action, call.text("session_id")));
}

std::string module_of(const Invocation& call) { return std::string(call.command().module); }
std::string id_field_of(const Invocation& call) { return std::string(call.command().id_field); }

}  // namespace

void check(const Invocation&) { detail::send(resources_check_request()); }

void resources_check(const Invocation&) { detail::send(resources_check_request()); }

void list_resources(const Invocation&) { detail::send(resources_list_request()); }

void list_resource(const Invocation& call) { detail::send(resource_list_request(module_of(call))); }

void show_resource(const Invocation& call) {
  detail::send(resource_show_request(module_of(call), id_field_of(call), call.text("resource_id")));
}

void check_resource(const Invocation& call) {
  detail::send(resource_check_request(module_of(call), id_field_of(call), call.optional_text("resource_id")));
}

void session_list(const Invocation& call) { detail::send(session_list_request(), call.pager()); }

void session_status(const Invocation& call) { session_action("status", call); }
void session_pre_check(const Invocation& call) { session_action("pre_check", call); }
void session_backup(const Invocation& call) { session_action("backup", call); }
void session_apply(const Invocation& call) { session_action("apply", call); }
void session_verify(const Invocation& call) { session_action("verify", call); }
void session_commit(const Invocation& call) { session_action("commit", call); }
void session_rollback(const Invocation& call) { session_action("rollback", call); }
void session_monitor(const Invocation& call) { session_action("monitor", call); }

void session_close(const Invocation& call) {
  detail::send(session_close_request(call.text("session_id"), call.flag("no_rollback")));
}

void session_discard(const Invocation& call) { detail::send(session_close_request(call.text("session_id"), true)); }

void session_events(const Invocation& call) {
  detail::send(events_list_request(call.text("session_id"), std::nullopt), call.pager());
}

void policy_status(const Invocation& call) { detail::send(policy_status_request(call.text("policy_id"))); }

void policy_monitor(const Invocation& call) { detail::send(policy_monitor_request(call.text("policy_id"))); }

void policy_events(const Invocation& call) {
  detail::send(events_list_request(std::nullopt, call.text("policy_id")), call.pager());
}

void events_list(const Invocation& call) {
  const std::optional<std::string> session_id = call.optional_text("session_id");
  const std::optional<std::string> policy_id = call.optional_text("policy_id");
  if (session_id.has_value() == policy_id.has_value()) {
    throw CliInputError("必须且只能提供 --session-id 或 --policy-id 其中一个");
  }
  detail::send(events_list_request(session_id, policy_id), call.pager());
}

}  // namespace vorn_cli
