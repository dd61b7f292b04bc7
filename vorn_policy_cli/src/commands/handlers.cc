/*
 * Maps each command to its request. Most handlers build one request from the invocation's
 * arguments and return send's status. The event commands page through the history, and session
 * create goes through the plan flow with its own texts. Every handler returns the process status
 * rather than exiting.
 */
#include "commands/handlers.h"

#include <string>

#include "commands/daemon_request.h"
#include "commands/event_history.h"
#include "commands/plan_flow.h"
#include "protocol/request_builders.h"

namespace vorn_cli {
namespace {

// Texts for the session create plan flow: the prompt, the cancellation notice and the message for
// when no terminal can confirm. Progress is not shown.
constexpr PlanFlow kSessionCreateFlow = {
    "确认基于自动调整后的参数创建 session？[y/N] ",
    "已取消创建 session。",
    "需要确认自动参数调整，请在交互式终端中执行",
    /*shows_progress=*/false,
};

std::string module_of(const Invocation& call) { return std::string(call.module); }
std::string id_field_of(const Invocation& call) { return std::string(call.id_field); }

}  // namespace

int check_resources(const Invocation& call) { return send(call, resources_check_request()); }

int list_resources(const Invocation& call) { return send(call, resources_list_request()); }

int list_resource(const Invocation& call) { return send(call, resource_list_request(module_of(call))); }

int show_resource(const Invocation& call) {
  // A missing resource id is sent as an empty string here, while check_resource passes the
  // optional through unchanged.
  return send(call, resource_show_request(module_of(call), id_field_of(call), call.args.resource_id.value_or("")));
}

int check_resource(const Invocation& call) {
  return send(call, resource_check_request(module_of(call), id_field_of(call), call.args.resource_id));
}

int session_list(const Invocation& call) { return send(call, session_list_request()); }

int session_action(const Invocation& call) {
  return send(call, session_id_request(std::string(call.action), call.args.session_id));
}

int session_close(const Invocation& call) {
  return send(call, session_close_request(call.args.session_id, call.args.no_rollback));
}

// Discard is a close that always skips rollback, whatever no_rollback says.
int session_discard(const Invocation& call) { return send(call, session_close_request(call.args.session_id, true)); }

int session_events(const Invocation& call) { return send_event_history(call, call.args.session_id, std::nullopt); }

int session_create(const Invocation& call) {
  const std::string& target = call.args.target;
  // The execution names the plan it carries out even when nobody had to
  // confirm it.
  return run_plan_flow(call, kSessionCreateFlow, session_create_request(target, "plan"),
                       [&](const std::string& signature, bool confirmed) {
                         // target refers into call.args, which outlives run_plan_flow.
                         return session_create_request(target, "execute", confirmed, signature);
                       });
}

int policy_status(const Invocation& call) { return send(call, policy_status_request(call.args.policy_id)); }

int policy_monitor(const Invocation& call) { return send(call, policy_monitor_request(call.args.policy_id)); }

int policy_events(const Invocation& call) { return send_event_history(call, std::nullopt, call.args.policy_id); }

// Both optional ids are passed on; exchange_event_history expects exactly one to be set.
int events_list(const Invocation& call) { return send_event_history(call, call.args.of_session, call.args.of_policy); }

}  // namespace vorn_cli
