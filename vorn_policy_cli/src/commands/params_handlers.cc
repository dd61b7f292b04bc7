/*
 * Implements the session and policy parameter commands on top of the daemon exchange and the plan
 * flow. Show and export both send the export request and return 1 on a failed answer. Show prints
 * the TOML document, the "policies" member as JSON, or the rendered answer, depending on the
 * format; export writes toml_text to a file or standard output. Validate reads the document and
 * sends only the import plan. Import gives the same document to run_plan_flow, with one builder
 * for both the plan and the execute request. Session and policy differ only in their builders, ids
 * and flow texts.
 */
#include "commands/params_handlers.h"

#include <string>

#include "commands/daemon_request.h"
#include "commands/input_error.h"
#include "commands/param_files.h"
#include "commands/plan_flow.h"
#include "protocol/request_builders.h"
#include "render/answer_values.h"
#include "render/json_display.h"

namespace vorn_cli {
namespace {

// Prompt, cancel line, no terminal requirement (so an answer piped on standard input is accepted),
// and progress shown with the execution's answer.
constexpr PlanFlow kSessionImportFlow = {
    "确认执行 rollback/replay 后导入参数？[y/N] ",
    "已取消参数修改。",
    std::nullopt,
    /*shows_progress=*/true,
};

constexpr PlanFlow kPolicyImportFlow = {
    "确认执行 rollback/replay 后导入 policy 参数？[y/N] ",
    "已取消参数修改。",
    std::nullopt,
    /*shows_progress=*/true,
};

// A missing or non-string toml_text is an input error (exit status 2), thrown before anything is
// written, so an existing output file is left as it was.
std::string toml_text_of(const FinalEnvelope& answer) {
  const auto it = answer.data.find("toml_text");
  if (it == answer.data.end() || !it->is_string()) throw CliInputError("daemon 响应缺少 toml_text");
  return it->get<std::string>();
}

// What show prints is for reading, wherever it goes; export writes the
// document exactly (the daemon's writer escapes every control character
// in it).
void print_params_export(const FinalEnvelope& answer, const std::string& format) {
  if (format == "toml") {
    stdout_console().write_text(toml_text_of(answer));
  } else if (format == "json") {
    const auto it = answer.data.find("policies");
    // An answer without "policies" prints "[]".
    const Json policies = it != answer.data.end() ? *it : Json::array();
    stdout_console().write_text(render::json_text_uncleaned(policies) + "\n");
  } else {
    // Every other format, "table" included, renders the whole answer.
    render_final(answer, false);
  }
}

int show_params(const RequestEnvelope& request, const std::string& format) {
  const FinalEnvelope answer = exchange_request(request);
  if (render_if_failed(answer)) return 1;
  print_params_export(answer, format);
  return 0;
}

int export_params(const RequestEnvelope& request, const std::string& output) {
  const FinalEnvelope answer = exchange_request(request);
  if (render_if_failed(answer)) return 1;
  write_text_file(output, toml_text_of(answer));
  // After writing a file, the answer is also rendered; with "-", standard output carries only the
  // document, so it can be piped on unchanged.
  if (output != "-") render_final(answer, false);
  return 0;
}

using ImportRequestBuilder = RequestEnvelope (*)(const std::string& id, const std::string& toml_text,
                                                 const std::string& mode, bool confirmed,
                                                 const std::string& confirmed_plan_signature);

int import_params(const Invocation& call, const PlanFlow& flow, const std::string& id, ImportRequestBuilder build) {
  // The document is read before any request, so a file error ends the command with nothing sent.
  const std::string document = read_text_file(call.args.input);
  // Only a confirmed execution names the plan it carries out.
  return run_plan_flow(call, flow, build(id, document, "plan", false, ""),
                       [&](const std::string& signature, bool confirmed) {
                         // An unconfirmed execution carries an empty signature.
                         return build(id, document, "execute", confirmed, confirmed ? signature : std::string());
                       });
}

}  // namespace

int session_show_params(const Invocation& call) {
  return show_params(session_export_params_request(call.args.session_id, call.args.policy), call.args.format);
}

int session_export_params(const Invocation& call) {
  return export_params(session_export_params_request(call.args.session_id, call.args.policy), call.args.output);
}

int session_validate_params(const Invocation& call) {
  // Validate is the import's plan step alone, sent once and rendered; nothing is executed.
  const std::string document = read_text_file(call.args.input);
  return send(call, session_import_params_request(call.args.session_id, document, "plan"));
}

int session_import_params(const Invocation& call) {
  return import_params(call, kSessionImportFlow, call.args.session_id, session_import_params_request);
}

int policy_show_params(const Invocation& call) {
  return show_params(policy_export_params_request(call.args.policy_id), call.args.format);
}

int policy_export_params(const Invocation& call) {
  return export_params(policy_export_params_request(call.args.policy_id), call.args.output);
}

int policy_validate_params(const Invocation& call) {
  const std::string document = read_text_file(call.args.input);
  return send(call, policy_import_params_request(call.args.policy_id, document, "plan"));
}

int policy_import_params(const Invocation& call) {
  return import_params(call, kPolicyImportFlow, call.args.policy_id, policy_import_params_request);
}

}  // namespace vorn_cli
