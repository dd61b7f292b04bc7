/*
 * Builds one table of command groups and commands, registers it as a CLI11 tree, parses the
 * operator's words, and runs the handler of the single command chosen. Each command parameter gets
 * a ParamSlot that CLI11 writes into. After a parse, `store` copies each slot, or its default,
 * into the matching Args member, and the command's row supplies the Invocation's action, module
 * and id_field. `run_cli` wraps the whole path: input errors exit with status 2, other escaped
 * errors with 1, and `finish` turns a failed write to standard output into a failure.
 */
#include "commands/app.h"

#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <system_error>
#include <tuple>
#include <type_traits>

#include <CLI/CLI.hpp>

#include "commands/completion_install.h"
#include "commands/handlers.h"
#include "commands/params_handlers.h"
#include "protocol/errors.h"
#include "term/console.h"
#include "text/controls.h"
#include "text/utf8.h"

namespace vorn_cli {
namespace {

// Description of the root app, printed by CLI11 in the root's help.
constexpr std::string_view kRootHelp =
    "vorn-policy-core 命令行管理工具。\n"
    "\n"
    "这个工具面向运维和安全管理员，用来检查资源定义、查看 target/profile/policy，\n"
    "创建 session，并按 pre-check -> backup -> apply -> verify -> commit -> monitor\n"
    "的流程推进安全策略。\n"
    "\n"
    "推荐使用流程：\n"
    "  1. vorn_policy_cli check\n"
    "     静态检查资源目录，确认 target/profile/policy 定义和脚本都可用。\n"
    "  2. vorn_policy_cli list\n"
    "     用树形结构查看 target -> profile -> policy 的层级关系。\n"
    "  3. vorn_policy_cli target show TARGET_ID\n"
    "     查看入口对象自身说明和它会关联哪些 profile/policy。\n"
    "  4. vorn_policy_cli session create --target TARGET_ID\n"
    "     创建会话。\n"
    "  5. vorn_policy_cli session pre-check/backup/apply/verify/commit SESSION_ID\n"
    "     按阶段推进；每一步输出摘要。\n"
    "  6. vorn_policy_cli session close SESSION_ID\n"
    "     结束 session；必要时按规则回退或释放关联。\n"
    "\n";

// Help of the "completion" group; command_groups attaches it to that group's app.
constexpr std::string_view kCompletionAppHelp =
    "shell 补全脚本管理。\n"
    "\n"
    "常用用法：\n"
    "  Bash 静态补全安装：vorn_policy_cli completion install --shell bash --mode static\n"
    "  Bash 动态补全安装：vorn_policy_cli completion install --shell bash --mode dynamic\n"
    "\n"
    "install 会把指定模式的补全脚本安装到当前用户目录；安装后按提示 source 或重新打开 shell。\n";

// A positional parameter is always free text with no default, so a missing optional one leaves its
// member untouched.
ParamSpec positional(std::string_view name, ParamTarget target, bool required = true) {
  return {name, true, ParamType::kText, required, "", target};
}
// An empty default_value means absent: `store` then leaves a plain string member unchanged and
// sets an optional one to nullopt.
ParamSpec option(std::string_view name, ParamType type, bool required, ParamTarget target,
                 std::string_view default_value = "") {
  return {name, false, type, required, default_value, target};
}
ParamSpec text_option(std::string_view name, bool required, ParamTarget target) {
  return option(name, ParamType::kText, required, target);
}
// Flags are never required and have no default; `store` sets them from presence alone.
ParamSpec flag(std::string_view name, bool Args::*target) { return option(name, ParamType::kBoolFlag, false, target); }

// Every command that pages takes the same option, after its others.
const ParamSpec kPagerOption = {"pager", false, ParamType::kPager, false, "auto", &Args::pager};

// The lifecycle stages share session_action, which learns the stage from `action`; that word
// differs from the command name where the name has a dash, as with "pre-check" and "pre_check".
CommandSpec stage(std::string_view name, std::string_view action, const ParamSpec& session_id) {
  return {{"session"}, name, session_action, {session_id}, false, action};
}

// Row order is registration order, and with it the order of help listings. "check" is registered
// twice, once under "resources" and once at the root, with the same handler.
std::vector<CommandSpec> build_table() {
  const ParamSpec session_id = positional("session_id", &Args::session_id);
  const ParamSpec policy_id = positional("policy_id", &Args::policy_id);
  const ParamSpec input = option("input", ParamType::kInputPath, true, &Args::input);
  const ParamSpec output = option("output", ParamType::kOutputPath, true, &Args::output);
  const ParamSpec format = option("format", ParamType::kParamsOutputFormat, false, &Args::format, "toml");
  const ParamSpec session_policy = text_option("policy", false, &Args::policy);
  const ParamSpec dry_run = flag("dry_run", &Args::dry_run);
  const ParamSpec yes = flag("yes", &Args::yes);
  std::vector<CommandSpec> table = {
      {{"resources"}, "check", check_resources, {}},
      {{}, "check", check_resources, {}},
      {{}, "list", list_resources, {}},
      {{"completion"},
       "install",
       completion_install,
       {option("shell", ParamType::kShell, true, &Args::shell),
        option("mode", ParamType::kCompletionMode, true, &Args::mode)}},
      {{"session"}, "create", session_create, {text_option("target", true, &Args::target)}},
      {{"session"}, "list", session_list, {}, true},
      stage("status", "status", session_id),
      {{"session", "params"}, "show", session_show_params, {session_id, session_policy, format}},
      {{"session", "params"}, "export", session_export_params, {session_id, output, session_policy}},
      {{"session", "params"}, "validate", session_validate_params, {session_id, input}},
      {{"session", "params"}, "import", session_import_params, {session_id, input, dry_run, yes}},
      stage("pre-check", "pre_check", session_id),
      stage("backup", "backup", session_id),
      stage("apply", "apply", session_id),
      stage("verify", "verify", session_id),
      stage("commit", "commit", session_id),
      stage("rollback", "rollback", session_id),
      stage("monitor", "monitor", session_id),
      {{"session"}, "close", session_close, {session_id, flag("no_rollback", &Args::no_rollback)}},
      {{"session"}, "discard", session_discard, {session_id}},
      {{"session"}, "events", session_events, {session_id}, true},
  };
  // Each resource group gets list, show and check from shared handlers; module and id_field tell
  // the handler which kind of resource the row is for.
  for (auto [group, module, id_field] : {std::tuple{"target", "targets", "target_id"},
                                         std::tuple{"profile", "profiles", "profile_id"},
                                         std::tuple{"policy", "policies", "policy_id"}}) {
    table.push_back({{group}, "list", list_resource, {}, false, {}, module, id_field});
    table.push_back(
        {{group}, "show", show_resource, {positional("resource_id", &Args::resource_id)}, false, {}, module, id_field});
    // check takes its resource_id as optional (required false), so "target check" without an id is
    // accepted by the parser.
    table.push_back({{group},
                     "check",
                     check_resource,
                     {positional("resource_id", &Args::resource_id, false)},
                     false,
                     {},
                     module,
                     id_field});
  }
  // events list takes no positional and names both ids in exactly_one_of, so check_exactly_one
  // refuses it when neither or both are given.
  const std::vector<CommandSpec> policy_and_events = {
      {{"policy"}, "status", policy_status, {policy_id}},
      {{"policy"}, "monitor", policy_monitor, {policy_id}},
      {{"policy", "params"}, "show", policy_show_params, {policy_id, format}},
      {{"policy", "params"}, "export", policy_export_params, {policy_id, output}},
      {{"policy", "params"}, "validate", policy_validate_params, {policy_id, input}},
      {{"policy", "params"}, "import", policy_import_params, {policy_id, input, dry_run, yes}},
      {{"policy"}, "events", policy_events, {policy_id}, true},
      {{"events"},
       "list",
       events_list,
       {text_option("session_id", false, &Args::of_session), text_option("policy_id", false, &Args::of_policy)},
       true,
       {},
       {},
       {},
       {&Args::of_session, &Args::of_policy}},
  };
  table.insert(table.end(), policy_and_events.begin(), policy_and_events.end());
  // Runs after the table is complete, so every paging command also has --pager as its last
  // parameter.
  for (CommandSpec& command : table) {
    if (command.pages) command.params.push_back(kPagerOption);
  }
  return table;
}

// One parameter of one registered command, where CLI11 stores its value.
struct ParamSlot {
  // Row of command_table; points into its static vector and stays valid for the process.
  const ParamSpec* spec;
  // CLI11 writes here; it starts as the default text, which is why `store` tests the option's
  // count rather than this value.
  std::string value;
  bool present = false;
  // Set by add_command; `store` dereferences it, so a slot must be registered before a parse.
  CLI::Option* option = nullptr;
};

// A registered command with its slots in parameter order, which is the order `store` fills Args.
struct BoundCommand {
  const CommandSpec* spec;
  std::vector<ParamSlot*> slots;
};

// Values that travel inside a request must be UTF-8, or the request could
// not be written as JSON.
const CLI::Validator& utf8_text_validator() {
  // CLI11 treats an empty returned string as valid. The empty description keeps the validator out
  // of help text.
  static const CLI::Validator validator(
      [](const std::string& value) {
        std::optional<std::string> fault = text::utf8_error(value);
        return fault ? "value is not valid UTF-8 text (" + *fault + ")" : std::string();
      },
      "");
  return validator;
}

// Any word other than "always" or "never" falls back to auto; the IsMember check has already
// limited the choices.
PagerMode pager_mode(const std::string& word) {
  if (word == "always") return PagerMode::kAlways;
  if (word == "never") return PagerMode::kNever;
  return PagerMode::kAuto;
}

// Puts the value a slot holds (or its default) into its member of `args`.
void store(const ParamSlot& slot, Args& args) {
  const ParamSpec& spec = *slot.spec;
  // Only the option's count tells a typed value apart from the pre-filled default.
  const bool given = slot.option->count() > 0;
  // Example: "session params show S1" without --format yields "toml", the default; an option with
  // no default and no value yields nullopt.
  const std::optional<std::string> value =
      given ? std::optional(slot.value)
            : (spec.default_value.empty() ? std::nullopt : std::optional<std::string>(spec.default_value));
  std::visit(
      [&](auto member) {
        using Member = std::remove_reference_t<decltype(args.*member)>;
        // Flags take presence. PagerMode and plain strings change only when a value exists.
        // Optional strings always take `value`, nullopt included.
        if constexpr (std::is_same_v<Member, bool>) {
          args.*member = given;
        } else if constexpr (std::is_same_v<Member, PagerMode>) {
          if (value) args.*member = pager_mode(*value);
        } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
          args.*member = value;
        } else if (value) {
          args.*member = *value;
        }
      },
      spec.target);
}

// Example: group {"session", "params"} and name "show" give "session params show"; a root command
// gives just its name.
std::string words_of(const CommandSpec& command) {
  std::string words;
  for (std::string_view word : command.group) words += std::string(word) + " ";
  return words + std::string(command.name);
}

// The command's options of which exactly one must be given, checked before
// its handler runs.
void check_exactly_one(const CommandSpec& command, const Args& args) {
  if (command.exactly_one_of.empty()) return;
  std::vector<std::string> names;
  int given = 0;
  for (const auto member : command.exactly_one_of) {
    given += (args.*member).has_value() ? 1 : 0;
    for (const ParamSpec& param : command.params) {
      if (param.target == ParamTarget(member)) names.push_back(param_display_name(param));
    }
  }
  if (given == 1) return;
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i) listed += (i == 0 ? "" : " 或 ") + names[i];
  throw CliInputError("必须且只能提供 " + listed + " 其中一个");
}

// Owns the CLI11 tree and the slots bound to it. CLI11 keeps references to slot.value and
// slot.present, and bound_ keeps slot pointers, so slots_ is a deque, whose emplace_back never
// moves earlier elements.
class CommandLine {
 public:
  CommandLine() : root_(std::string(kRootHelp), "vorn_policy_cli") {
    root_.set_version_flag("--version", get_cli_version());
    root_.require_subcommand(0, 1);
    // Groups attach in command_groups order. find_group uses `at`, so a group listed before its
    // parent throws std::out_of_range here.
    for (const GroupSpec& group : command_groups()) {
      CLI::App* parent = find_group({group.path.begin(), group.path.end() - 1});
      CLI::App* app = parent->add_subcommand(std::string(group.path.back()), std::string(group.help));
      // Zero subcommands is allowed so that words stopping at a group reach parse_and_run's help
      // branch; more than one is refused.
      app->require_subcommand(0, 1);
      // The parent's --version stays usable after command words.
      app->fallthrough();
      groups_.emplace(group.path, app);
    }
    for (const CommandSpec& command : command_table()) add_command(command);
  }

  CLI::App& root() { return root_; }

  // After a parse: the chosen command and its values; absent when the
  // words stopped at a group, whose app is then in `group`.
  std::optional<std::pair<const CommandSpec*, Invocation>> chosen(CLI::App** group) {
    // Follows the first parsed subcommand at each level down to the deepest one; with at most one
    // allowed per level, that is the typed path.
    CLI::App* current = &root_;
    while (!current->get_subcommands().empty()) current = current->get_subcommands().front();
    const auto found = bound_.find(current);
    // Only command apps are in bound_, so a miss means the deepest app is a group, or the root
    // when no words were given.
    if (found == bound_.end()) {
      *group = current;
      return std::nullopt;
    }
    const CommandSpec& command = *found->second.spec;
    Invocation call{{}, words_of(command), command.module, command.action, command.id_field};
    for (const ParamSlot* slot : found->second.slots) store(*slot, call.args);
    return std::pair{&command, std::move(call)};
  }

 private:
  CLI::App* find_group(const std::vector<std::string_view>& path) {
    // An empty path means a root-level command or group.
    if (path.empty()) return &root_;
    return groups_.at(path);
  }

  void add_command(const CommandSpec& command) {
    // The command's group must already exist, which the constructor ensures by attaching every
    // group before any command.
    CLI::App* app = find_group(command.group)->add_subcommand(std::string(command.name), "");
    app->fallthrough();
    BoundCommand bound{&command, {}};
    for (const ParamSpec& param : command.params) {
      // The value starts as the default text; for flags, `present` is the value CLI11 sets.
      ParamSlot& slot = slots_.emplace_back(ParamSlot{&param, std::string(param.default_value)});
      bound.slots.push_back(&slot);
      const std::string name = param_display_name(param);
      if (param.type == ParamType::kBoolFlag) {
        // The flag's presence is all that counts: disable_flag_override refuses a value written
        // onto the flag, such as "--yes=false".
        slot.option = app->add_flag(name, slot.present)->disable_flag_override();
        continue;
      }
      slot.option = app->add_option(name, slot.value);
      if (param.required) slot.option->required();
      if (!param.default_value.empty()) slot.option->default_str(std::string(param.default_value));
      // Options with fixed choices accept only those words. Free text must be UTF-8. Path options
      // and positionals get neither check, and positionals are all free text.
      const std::vector<std::string_view>& choices = param_choices(param.type);
      if (!choices.empty()) {
        slot.option->check(CLI::IsMember(std::vector<std::string>(choices.begin(), choices.end())));
      } else if (param.type == ParamType::kText) {
        slot.option->check(utf8_text_validator());
      }
    }
    // Keyed by the app pointer, which is how `chosen` maps the parsed leaf back to its row.
    bound_.emplace(app, std::move(bound));
  }

  CLI::App root_;
  std::map<std::vector<std::string_view>, CLI::App*> groups_;
  std::deque<ParamSlot> slots_;
  std::map<const CLI::App*, BoundCommand> bound_;
};

// Searching resumes after the inserted text, so a replacement that contains `from` is never
// matched again and cannot loop.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Status 2 marks a command-line mistake, apart from the status 1 that uncaught_error reports.
int input_error(std::string message) {
  replace_all(message, "Unused Tokens", "Unrecognized argument(s)");
  std::cerr << "ERROR: " << message << '\n' << std::flush;
  return 2;
}

int uncaught_error(std::string_view kind, std::string_view message) {
  // Flushed first so the error line appears after any output the command already produced.
  std::cout.flush();
  // The message may quote the daemon's own bytes (a packet kind, a parser's
  // view of a bad packet): they are shown, never sent to the terminal as
  // control sequences.
  std::cerr << "vorn_policy_cli: " << kind << ": " << text::neutralize_controls(message) << '\n' << std::flush;
  return 1;
}

int parse_and_run(const std::vector<std::string>& words) {
  CommandLine command_line;
  CLI::App& root = command_line.root();
  try {
    // CLI11's vector overload of parse reads its arguments from the back, so the words are passed
    // in reverse.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    root.parse(reversed);
  } catch (const CLI::Success& done) {
    // CLI11's exit prints the help or version text and returns its status for a Success.
    return root.exit(done);  // help and version
  } catch (const CLI::ParseError& error) {
    return input_error(error.what());
  }
  CLI::App* group = nullptr;
  std::optional<std::pair<const CommandSpec*, Invocation>> chosen = command_line.chosen(&group);
  if (!chosen.has_value()) {
    // Words that stop at a group name no command: show what it offers.
    stdout_console().write_raw(group->help());
    return 0;
  }
  const auto& [command, call] = *chosen;
  // Runs after values are stored and before the handler, so a handler never sees both ids or
  // neither.
  check_exactly_one(*command, call.args);
  return command->handler(call);
}

// A closed standard output is an error of the command, not a silent
// success: SIGPIPE is ignored, so the failed write shows up here.
int finish(int status) {
  std::cout.flush();
  // Both the C stream and the iostream are checked, since output may go through either one; a
  // failure only overrides a status of 0.
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout;
  if (failed && status == 0) {
    std::cerr << "vorn_policy_cli: OSError: cannot write to standard output\n" << std::flush;
    return 1;
  }
  return status;
}

}  // namespace

// Static lists, so the returned references stay valid. Their order is the order IsMember is given.
const std::vector<std::string_view>& param_choices(ParamType type) {
  static const std::vector<std::string_view> none;
  static const std::vector<std::string_view> shells = {"bash", "zsh", "fish"};
  static const std::vector<std::string_view> modes = {"static", "dynamic"};
  static const std::vector<std::string_view> formats = {"table", "toml", "json"};
  static const std::vector<std::string_view> pagers = {"auto", "always", "never"};
  switch (type) {
    case ParamType::kShell: return shells;
    case ParamType::kCompletionMode: return modes;
    case ParamType::kParamsOutputFormat: return formats;
    case ParamType::kPager: return pagers;
    default: return none;
  }
}

// Positionals are upper-cased whole ("session_id" becomes "SESSION_ID"); options only swap '_' for
// '-' and gain "--" ("no_rollback" becomes "--no-rollback").
std::string param_display_name(const ParamSpec& param) {
  std::string name(param.name);
  for (char& c : name) {
    if (param.positional) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (c == '_') {
      c = '-';
    }
  }
  return param.positional ? name : "--" + name;
}

// Parents come before their "params" subgroups, as the CommandLine constructor requires.
const std::vector<GroupSpec>& command_groups() {
  static const std::vector<GroupSpec> groups = {
      {{"resources"}, ""},       {{"session"}, ""}, {{"target"}, ""},
      {{"profile"}, ""},         {{"policy"}, ""},  {{"events"}, ""},
      {{"completion"}, kCompletionAppHelp},         {{"session", "params"}, ""},
      {{"policy", "params"}, ""},
  };
  return groups;
}

const std::vector<CommandSpec>& command_table() {
  // Built once on first use and never changed afterwards, so the CommandSpec and ParamSpec
  // addresses that CommandLine stores stay valid.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

std::string get_cli_version() { return VORN_CLI_VERSION; }

int run_cli(const std::vector<std::string>& words) {
  int status = 0;
  // Handlers and parsing share this one catch. The more specific types come first so each keeps
  // its own label; anything else derived from std::exception is reported as "Error".
  try {
    status = parse_and_run(words);
  } catch (const InvalidValueError& error) {
    status = input_error(error.what());
  } catch (const ProtocolError& error) {
    status = uncaught_error("ProtocolError", error.what());
  } catch (const std::system_error& error) {
    status = uncaught_error("OSError", error.what());
  } catch (const std::exception& error) {
    status = uncaught_error("Error", error.what());
  }
  return finish(status);
}

}  // namespace vorn_cli
