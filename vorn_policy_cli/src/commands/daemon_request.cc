/*
 * Links commands to the daemon. exchange_request makes one exchange on the daemon socket and turns
 * a connection error into a failed answer. capture_progress records each progress record and still
 * renders it. show_answer renders the answer and maps it to a status. send chains the three,
 * keeping the progress history on its stack for the whole exchange.
 */
#include "commands/daemon_request.h"

#include "protocol/socket_path.h"
#include "render/answer_shapes.h"

namespace vorn_cli {

FinalEnvelope connection_error_final(const RequestEnvelope& request, const DaemonConnectionError& error) {
  const std::string& reason = error.reason();
  std::string message;
  // Only the reason selects the message; any reason other than these three gets the generic text.
  if (reason == "not_running") {
    message = "vorn-policy-core 服务没有启动，请启动 vorn-policy-core.service";
  } else if (reason == "permission_denied") {
    message = "没有权限连接 vorn-policy-core 服务，请使用有权限的用户运行";
  } else if (reason == "connection_refused") {
    message = "vorn-policy-core 服务连接被拒绝，请重启 vorn-policy-core.service";
  } else {
    message = "无法连接 vorn-policy-core 服务，请检查服务状态";
  }
  // raw mirrors the typed fields so readers of either see the same answer; final.data is copied
  // from raw["data"], so both carry the hint.
  JsonObject raw = JsonObject::object();
  raw["id"] = request.id;
  raw["kind"] = "final";
  raw["ok"] = false;
  raw["code"] = "DAEMON_UNAVAILABLE";
  raw["message"] = message;
  raw["data"] = JsonObject{{"hint", "start vorn-policy-core.service"}};
  FinalEnvelope final;
  final.id = request.id;
  final.ok = false;
  final.code = "DAEMON_UNAVAILABLE";
  final.message = message;
  final.data = raw["data"];
  final.raw = std::move(raw);
  return final;
}

FinalEnvelope exchange_request(const RequestEnvelope& request, const ProgressSink& progress_renderer) {
  try {
    return exchange(daemon_socket_path(), request, progress_renderer);
  } catch (const DaemonConnectionError& error) {
    return connection_error_final(request, error);
  }
}

bool render_if_failed(const FinalEnvelope& answer) {
  if (answer.ok) return false;
  render_final(answer, false);
  return true;
}

ProgressSink capture_progress(std::vector<ProgressEnvelope>& history) {
  // history is captured by reference, so the vector must outlive the sink; send keeps it alive
  // until show_answer returns.
  return [&history](const ProgressEnvelope& progress) {
    history.push_back(progress);
    render_progress(progress);
  };
}

int show_answer(const Invocation& call, const FinalEnvelope& answer, const std::vector<ProgressEnvelope>& progress) {
  render_final(answer, false, nullptr, &progress, call.args.pager);
  // A stage reports its policies' failures in an ok answer, and a script
  // must not go on to the next stage as if they had passed.
  const bool policies_failed = call.judges_policies && render::names_failed_policies(answer.data);
  return answer.ok && !policies_failed ? 0 : 1;
}

int send(const Invocation& call, const RequestEnvelope& request) {
  std::vector<ProgressEnvelope> progress_history;
  const FinalEnvelope final = exchange_request(request, capture_progress(progress_history));
  return show_answer(call, final, progress_history);
}

}  // namespace vorn_cli
