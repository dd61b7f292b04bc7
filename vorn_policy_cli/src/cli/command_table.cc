/*
 * Defines the static group list and command table, plus the lookups that the CLI11 binding and
 * completion run over them. Small builders give each kind of parameter its fixed settings: whether
 * it is required, whether its text is UTF-8 checked, and what it completes to. build_table
 * assembles the rows in a set order: root and session rows first, then list, show and check for
 * each resource type, then the policy and events rows, and at the end it appends --pager to every
 * paging command. Both tables are function-local statics built on first use. The lookups compare
 * word paths and return the first match in table order.
 */
#include "cli/command_table.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "commands/handlers.h"
#include "commands/params_handlers.h"

namespace vorn_cli {
namespace {

// Root help shown by CLI11 at the top level; it walks through the intended order of commands, from
// check to session close.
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

// Help for the completion group, the only group given help text in command_groups.
constexpr std::string_view kCompletionGroupHelp =
    "shell 补全脚本管理。\n"
    "\n"
    "常用用法：\n"
    "  Bash 静态补全安装：vorn_policy_cli completion install --shell bash --mode static\n"
    "  Bash 动态补全安装：vorn_policy_cli completion install --shell bash --mode dynamic\n"
    "\n"
    "install 会把指定模式的补全脚本安装到当前用户目录；安装后按提示 source 或重新打开 shell。\n";

// Choice lists live at namespace scope because ParamSpec::choices is a span that keeps referring
// to them for the life of the program.
constexpr std::string_view kShells[] = {"bash", "zsh", "fish"};
constexpr std::string_view kCompletionModes[] = {"static", "dynamic"};
constexpr std::string_view kParamsFormats[] = {"table", "toml", "json"};

// Positionals are required unless told otherwise and carry request text, so the binding gives them
// the UTF-8 check.
ParamSpec positional(std::string_view name, Completes completes, ParamTarget target, bool required = true) {
  return {name, ParamKind::kPositional, required, "", {}, true, completes, target};
}
ParamSpec text_option(std::string_view name, bool required, Completes completes, ParamTarget target) {
  return {name, ParamKind::kOption, required, "", {}, true, completes, target};
}
// A file name: any bytes, as the file system takes them.
ParamSpec path_option(std::string_view name, std::string Args::*target) {
  // Always required and never UTF-8 checked.
  return {name, ParamKind::kOption, true, "", {}, false, Completes::kFiles, target};
}
ParamSpec choice_option(std::string_view name, std::span<const std::string_view> choices, bool required,
                        ParamTarget target, std::string_view default_value = "") {
  // No UTF-8 check is needed here: IsMember already limits the value to the listed choices.
  return {name, ParamKind::kOption, required, default_value, choices, false, Completes::kChoices, target};
}
ParamSpec flag(std::string_view name, bool Args::*target) {
  // Flags are never required and complete to nothing.
  return {name, ParamKind::kFlag, false, "", {}, false, Completes::kNothing, target};
}

// Every command that pages takes the same option, after its others.
const ParamSpec kPagerOption = choice_option("pager", kPagerModeNames, false, &Args::pager, kPagerModeNames[0]);

// A stage whose policies may fail or be skipped. Monitor is not judged by
// them: a policy that cannot be monitored counts as failed there.
CommandSpec judged(CommandSpec command) {
  command.judges_policies = true;
  return command;
}

CommandSpec stage(std::string_view name, std::string_view action, const ParamSpec& session_id) {
  // Every stage uses session_action and differs only in action, the string handed to that handler,
  // which need not match the command word (pre-check against pre_check).
  return {{"session"}, name, session_action, {session_id}, false, action};
}

// target, profile and policy: list, show and check of one resource type.
void add_resource_commands(std::vector<CommandSpec>& table) {
  // One pass per resource type; module and id_field tell the shared handlers which type the row
  // serves.
  for (auto [group, module, id_field, ids] :
       {std::tuple{"target", "targets", "target_id", Completes::kTargetIds},
        std::tuple{"profile", "profiles", "profile_id", Completes::kProfileIds},
        std::tuple{"policy", "policies", "policy_id", Completes::kPolicyIds}}) {
    table.push_back({{group}, "list", list_resource, {}, false, {}, module, id_field});
    table.push_back(
        {{group}, "show", show_resource, {positional("resource_id", ids, &Args::resource_id)}, false, {}, module, id_field});
    // check takes its id as optional, unlike show, whose id is required.
    table.push_back({{group},
                     "check",
                     check_resource,
                     {positional("resource_id", ids, &Args::resource_id, false)},
                     false,
                     {},
                     module,
                     id_field});
  }
}

std::vector<CommandSpec> build_table() {
  // Shared parameter specs, copied into each row that takes them.
  const ParamSpec session_id = positional("session_id", Completes::kSessionIds, &Args::session_id);
  const ParamSpec policy_id = positional("policy_id", Completes::kPolicyIds, &Args::policy_id);
  const ParamSpec input = path_option("input", &Args::input);
  const ParamSpec output = path_option("output", &Args::output);
  const ParamSpec format = choice_option("format", kParamsFormats, false, &Args::format, "toml");
  const ParamSpec session_policy = text_option("policy", false, Completes::kPolicyIds, &Args::policy);
  const ParamSpec dry_run = flag("dry_run", &Args::dry_run);
  const ParamSpec yes = flag("yes", &Args::yes);
  // This order is registration order, which next_words and find_command follow; check appears both
  // at the root and under resources.
  std::vector<CommandSpec> table = {
      {{"resources"}, "check", check_resources, {}},
      {{}, "check", check_resources, {}},
      {{}, "list", list_resources, {}},
      {{"completion"},
       "install",
       completion_install,
       {choice_option("shell", kShells, true, &Args::shell), choice_option("mode", kCompletionModes, true, &Args::mode)}},
      {{"session"}, "create", session_create, {text_option("target", true, Completes::kTargetIds, &Args::target)}},
      {{"session"}, "list", session_list, {}, true},
      stage("status", "status", session_id),
      {{"session", "params"}, "show", session_show_params, {session_id, session_policy, format}},
      {{"session", "params"}, "export", session_export_params, {session_id, output, session_policy}},
      {{"session", "params"}, "validate", session_validate_params, {session_id, input}},
      {{"session", "params"}, "import", session_import_params, {session_id, input, dry_run, yes}},
      judged(stage("pre-check", "pre_check", session_id)),
      judged(stage("backup", "backup", session_id)),
      judged(stage("apply", "apply", session_id)),
      judged(stage("verify", "verify", session_id)),
      judged(stage("commit", "commit", session_id)),
      judged(stage("rollback", "rollback", session_id)),
      stage("monitor", "monitor", session_id),
      judged({{"session"}, "close", session_close, {session_id, flag("no_rollback", &Args::no_rollback)}}),
      judged({{"session"}, "discard", session_discard, {session_id}}),
      {{"session"}, "events", session_events, {session_id}, true},
  };
  // Resource rows come after all session rows, and the policy rows below come after them, so
  // policy's commands are registered in two separate runs.
  add_resource_commands(table);
  // events list is the one row with an exactly-one rule: both of its options are optional here,
  // and the binding's check_exactly_one requires exactly one of them.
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
       {text_option("session_id", false, Completes::kSessionIds, &Args::of_session),
        text_option("policy_id", false, Completes::kPolicyIds, &Args::of_policy)},
       true,
       {},
       {},
       {},
       {&Args::of_session, &Args::of_policy}},
  };
  table.insert(table.end(), policy_and_events.begin(), policy_and_events.end());
  // Appended after every row is in place, so --pager always follows a paging command's other
  // parameters.
  for (CommandSpec& command : table) {
    if (command.pages) command.params.push_back(kPagerOption);
  }
  return table;
}

// Compares string_view words with string words one by one; both the size and the order must match.
bool same_words(const std::vector<std::string_view>& words, const CommandPath& path) {
  return words.size() == path.size() && std::equal(words.begin(), words.end(), path.begin());
}

}  // namespace

const std::vector<GroupSpec>& command_groups() {
  // Parents come before their children (session before session params) because the binding
  // attaches each group under its already attached parent.
  static const std::vector<GroupSpec> groups = {
      {{"resources"}, ""},       {{"session"}, ""}, {{"target"}, ""},
      {{"profile"}, ""},         {{"policy"}, ""},  {{"events"}, ""},
      {{"completion"}, kCompletionGroupHelp},       {{"session", "params"}, ""},
      {{"policy", "params"}, ""},
  };
  return groups;
}

const std::vector<CommandSpec>& command_table() {
  // Built on the first call and only read afterwards, so the returned reference and the pointers
  // find_command hands out stay valid for the process.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

std::string_view root_help() { return kRootHelp; }

std::string param_display_name(const ParamSpec& param) {
  std::string name(param.name);
  const bool positional = param.kind == ParamKind::kPositional;
  for (char& c : name) {
    if (positional) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (c == '_') {
      c = '-';
    }
  }
  // Example: positional resource_id becomes RESOURCE_ID and option no_rollback becomes
  // --no-rollback; positionals keep their underscores.
  return positional ? name : "--" + name;
}

std::string command_words(const CommandSpec& command) {
  std::string words;
  for (std::string_view word : command.group) words += std::string(word) + " ";
  // Group words, each followed by a space, then the name: session params plus show gives "session
  // params show", while a root command gives just its name.
  return words + std::string(command.name);
}

bool is_group(const CommandPath& path) {
  // The empty path is the root, which counts as a group.
  if (path.empty()) return true;
  return std::any_of(command_groups().begin(), command_groups().end(),
                     [&](const GroupSpec& group) { return same_words(group.path, path); });
}

const CommandSpec* find_command(const CommandPath& path) {
  // The last word is the command name and the rest is its group: {"check"} finds the root check,
  // and {"resources", "check"} finds the other row.
  if (path.empty()) return nullptr;
  const CommandPath group(path.begin(), path.end() - 1);
  for (const CommandSpec& command : command_table()) {
    if (command.name == path.back() && same_words(command.group, group)) return &command;
  }
  return nullptr;
}

std::vector<std::string_view> next_words(const CommandPath& path) {
  std::vector<std::string_view> words;
  // A command path or an unknown path yields no words.
  if (!is_group(path)) return words;
  for (const GroupSpec& group : command_groups()) {
    // A child group is one whose path without its last word equals the given path; for the root
    // that means every one-word group.
    const std::vector<std::string_view> parent(group.path.begin(), group.path.end() - 1);
    if (same_words(parent, path)) words.push_back(group.path.back());
  }
  for (const CommandSpec& command : command_table()) {
    if (same_words(command.group, path)) words.push_back(command.name);
  }
  return words;
}

const ParamSpec* find_option(std::string_view name) {
  for (const CommandSpec& command : command_table()) {
    for (const ParamSpec& param : command.params) {
      // Positionals are skipped because they have no option name; several commands share names
      // such as --format, and the first one in registration order is returned.
      if (param.kind != ParamKind::kPositional && param_display_name(param) == name) return &param;
    }
  }
  return nullptr;
}

}  // namespace vorn_cli
