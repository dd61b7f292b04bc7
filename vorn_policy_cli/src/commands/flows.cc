// The commands that make two requests, a signed plan and its execution, and
// the parameter document commands around them.

#include <unistd.h>

#include <functional>
#include <vector>

#include "commands/command_support.h"
#include "commands/handlers.h"
#include "commands/param_files.h"
#include "render/json_display.h"
#include "protocol/request_builders.h"

namespace vorn_cli {
namespace {

// These exchanges drop progress; only final answers are rendered.
void ignore_progress(const ProgressEnvelope&) {}

// Sends a plan, then an execute request carrying the plan's signature. The execute request goes
// out only when the plan is ok and any needed confirmation was given.
void run_session_create_flow(const std::string& target_id) {
  const FinalEnvelope plan = detail::exchange_request(session_create_request(target_id, "plan"), ignore_progress);
  detail::render_if_failed_and_exit(plan);
  // Absent, null, false, 0 or empty all mean no prompt is needed.
  const bool needs_confirmation = detail::is_set(plan.data, "requires_confirmation");
  if (needs_confirmation) {
    render_final(plan, false);
    // With no terminal on standard input nobody can answer, so the flow stops with a CliInputError
    // before reading.
    if (::isatty(STDIN_FILENO) == 0) {
      throw CliInputError("session create 需要确认自动参数调整，请在交互式终端中执行");
    }
    // A refusal, including end of input, returns normally: status 0 and no execute request.
    if (!detail::ask_confirmation("确认基于自动调整后的参数创建 session？[y/N] ")) {
      stdout_console().print("已取消创建 session。");
      return;
    }
  }
  // confirmed follows whether a prompt was needed; the signature is passed either way, "" when the
  // plan lacks it.
  const FinalEnvelope result =
      detail::exchange_request(session_create_request(target_id, "execute", needs_confirmation,
                                                      detail::string_member(plan.data, "plan_signature")),
                               ignore_progress);
  render_final(result, false);
  // The failed answer is rendered first, then status 1 ends the process.
  if (!result.ok) throw ProcessExit{1};
}

// Builds the execute request of an import from the plan's signature and the
// confirmed flag.
using ExecuteRequestFactory = std::function<RequestEnvelope(const std::string& signature, bool confirmed)>;

// Everything one import needs: the plan request, how to build the execution from the plan, the
// prompt, and the dry_run and yes flags.
struct ImportFlow {
  RequestEnvelope plan_request;
  ExecuteRequestFactory execute_request_factory;
  std::string_view prompt;
  bool dry_run;
  bool yes;
};

void run_params_import_flow(const ImportFlow& flow) {
  const FinalEnvelope plan = detail::exchange_request(flow.plan_request, ignore_progress);
  detail::render_if_failed_and_exit(plan);
  const bool needs_confirmation = detail::is_set(plan.data, "requires_confirmation");
  // A dry run stops after rendering the plan, whether or not it asks for confirmation.
  if (flow.dry_run) {
    render_final(plan, false);
    return;
  }
  if (needs_confirmation) {
    render_final(plan, false);
    // yes skips the prompt, so an import can run without a terminal. Without yes, the prompt is
    // read even from a non-terminal, and end of input refuses.
    if (!flow.yes && !detail::ask_confirmation(flow.prompt)) {
      stdout_console().print("已取消参数修改。");
      return;
    }
  }
  std::vector<ProgressEnvelope> progress_history;
  // confirmed is true after an affirmative answer or whenever yes was given, even if the plan did
  // not ask.
  const RequestEnvelope execute = flow.execute_request_factory(detail::string_member(plan.data, "plan_signature"),
                                                               needs_confirmation || flow.yes);
  // Unlike session create, the execution's progress is kept and rendered together with its final
  // answer.
  const FinalEnvelope result = detail::exchange_request(execute, detail::capture_progress(progress_history));
  render_final(result, false, nullptr, &progress_history);
  if (!result.ok) throw ProcessExit{1};
}

std::string toml_text_of(const FinalEnvelope& answer) {
  const auto it = answer.data.find("toml_text");
  // A missing or non-string toml_text becomes a CliInputError, so nothing is written.
  if (it == answer.data.end() || !it->is_string()) throw CliInputError("daemon 响应缺少 toml_text");
  return it->get<std::string>();
}

void print_params_export(const FinalEnvelope& answer, const std::string& format) {
  // toml writes the document as the daemon sent it. json writes only the policies member, an empty
  // array when absent. Any other format gets the usual rendering.
  if (format == "toml") {
    stdout_console().write_raw(toml_text_of(answer));
  } else if (format == "json") {
    const auto it = answer.data.find("policies");
    const Json policies = it != answer.data.end() ? *it : Json::array();
    stdout_console().write_raw(render::json_text_uncleaned(policies) + "\n");
  } else {
    render_final(answer, false);
  }
}

void show_params(const RequestEnvelope& request, const std::string& format) {
  const FinalEnvelope answer = detail::exchange_request(request);
  detail::render_if_failed_and_exit(answer);
  print_params_export(answer, format);
}

void export_params(const RequestEnvelope& request, const std::string& output) {
  const FinalEnvelope answer = detail::exchange_request(request);
  detail::render_if_failed_and_exit(answer);
  detail::write_text_file(output, toml_text_of(answer));
  // No summary follows when output is "-"; for any other name it is rendered after the file is
  // written.
  if (output != "-") render_final(answer, false);
}

using ImportRequestBuilder = RequestEnvelope (*)(const std::string& id, const std::string& toml_text,
                                                 const std::string& mode, bool confirmed,
                                                 const std::string& confirmed_plan_signature);

void import_params(const Invocation& call, const char* id_param, ImportRequestBuilder build, std::string_view prompt) {
  // The file is read before any request is made.
  const std::string document = detail::read_text_file(call.text("input"));
  const std::string id = call.text(id_param);
  run_params_import_flow({
      build(id, document, "plan", false, ""),
      [&](const std::string& signature, bool confirmed) {
        return build(id, document, "execute", confirmed, confirmed ? signature : std::string());
      },
      prompt,
      call.flag("dry_run"),
      call.flag("yes"),
  });
}

}  // namespace

void session_create(const Invocation& call) { run_session_create_flow(call.text("target")); }

void session_show_params(const Invocation& call) {
  show_params(session_export_params_request(call.text("session_id"), call.optional_text("policy")),
              call.text("format"));
}

void policy_show_params(const Invocation& call) {
  show_params(policy_export_params_request(call.text("policy_id")), call.text("format"));
}

void session_export_params(const Invocation& call) {
  export_params(session_export_params_request(call.text("session_id"), call.optional_text("policy")),
                call.text("output"));
}

void policy_export_params(const Invocation& call) {
  export_params(policy_export_params_request(call.text("policy_id")), call.text("output"));
}

void session_validate_params(const Invocation& call) {
  const std::string document = detail::read_text_file(call.text("input"));
  // Validation sends only the plan request; send renders it and ends with status 1 when it failed.
  detail::send(session_import_params_request(call.text("session_id"), document, "plan"));
}

void policy_validate_params(const Invocation& call) {
  const std::string document = detail::read_text_file(call.text("input"));
  detail::send(policy_import_params_request(call.text("policy_id"), document, "plan"));
}

void session_import_params(const Invocation& call) {
  import_params(call, "session_id", session_import_params_request, "确认执行 rollback/replay 后导入参数？[y/N] ");
}

void policy_import_params(const Invocation& call) {
  import_params(call, "policy_id", policy_import_params_request, "确认执行 rollback/replay 后导入 policy 参数？[y/N] ");
}

}  // namespace vorn_cli
