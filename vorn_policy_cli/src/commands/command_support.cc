/*
 * Shared steps of the command handlers: sending one request to the daemon over its socket, and
 * turning a failed connection into a failed final answer, so every handler renders failures
 * through the same path. Progress packets are kept in a caller-owned history while each one is
 * rendered as it arrives. `send` renders the final answer and throws ProcessExit{1} on failure.
 * Small helpers read yes/no answers from standard input and test or read members of the daemon's
 * JSON data.
 */
#include "commands/command_support.h"

#include <cstdlib>
#include <iostream>
#include <vector>

#include "commands/app.h"
#include "protocol/socket_path.h"
#include "text/white_space.h"

namespace vorn_cli::detail {

FinalEnvelope connection_error_final(const RequestEnvelope& request, const DaemonConnectionError& error) {
  const std::string& reason = error.reason();
  std::string message;
  // Each known reason gets its own message; any other reason gets the generic one. All of them
  // share the code DAEMON_UNAVAILABLE.
  if (reason == "not_running") {
    message = "vorn-policy-core 服务没有启动，请启动 vorn-policy-core.service";
  } else if (reason == "permission_denied") {
    message = "没有权限连接 vorn-policy-core 服务，请使用有权限的用户运行";
  } else if (reason == "connection_refused") {
    message = "vorn-policy-core 服务连接被拒绝，请重启 vorn-policy-core.service";
  } else {
    message = "无法连接 vorn-policy-core 服务，请检查服务状态";
  }
  // `raw` mirrors the shape of a daemon final packet, and `data` is copied from it, so the raw and
  // parsed views agree.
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
    // Only a connection failure becomes a final answer; any other exception from the exchange
    // propagates.
    return exchange(daemon_socket_path(), request, progress_renderer);
  } catch (const DaemonConnectionError& error) {
    return connection_error_final(request, error);
  }
}

ProgressSink capture_progress(std::vector<ProgressEnvelope>& history) {
  // Captures `history` by reference, so the vector must outlive every call of the returned sink.
  return [&history](const ProgressEnvelope& progress) {
    history.push_back(progress);
    render_progress(progress);
  };
}

void send(const RequestEnvelope& request, PagerMode pager) {
  std::vector<ProgressEnvelope> progress_history;
  const FinalEnvelope final = exchange_request(request, capture_progress(progress_history));
  // The recorded progress goes to render_final together with the pager choice; rendering happens
  // before the failure exit.
  render_final(final, false, nullptr, &progress_history, pager);
  if (!final.ok) throw ProcessExit{1};
}

void render_if_failed_and_exit(const FinalEnvelope& final) {
  if (final.ok) return;
  render_final(final, false);
  throw ProcessExit{1};
}

bool is_consent(std::string_view answer) {
  // Trims, then lowercases ASCII letters only. Example: " YES " and "y" consent, while "ye" and
  // "yes please" do not.
  std::string lowered(text::trim(answer));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered == "y" || lowered == "yes";
}

bool ask_confirmation(std::string_view prompt) {
  stdout_console().write_raw(prompt);
  std::string line;
  // End of input or a read error counts as a refusal.
  if (!std::getline(std::cin, line)) {
    // Nothing was typed: end the prompt's line before the refusal.
    stdout_console().write_raw("\n");
    return false;
  }
  return is_consent(line);
}

bool is_set(const JsonObject& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end()) return false;
  // Truthiness: null, zero, empty strings, empty arrays and empty objects are false; any type not
  // listed is true.
  switch (it->type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return it->get<bool>();
    case Json::value_t::number_integer: return it->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return it->get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return it->get<double>() != 0.0;
    case Json::value_t::string: return !it->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !it->empty();
    default: return true;
  }
}

std::string string_member(const JsonObject& data, const char* key) {
  const auto it = data.find(key);
  // A missing member and a non-string value both give an empty string.
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace vorn_cli::detail
