#pragma once

// The client's one command table: per command its words, its parameters
// (how each is given, what it takes, which member of Args it fills and
// what its value completes to at the shell), its handler, what the row
// says to a handler that serves several commands, and whether it pages.
// The CLI11 binding, the hidden completion entry and the static completion
// generator all read it; this file alone spells the command words and
// option names, help texts included. Building the table makes no CLI11
// object, so completion reaches it at every key press. Single-threaded:
// built once, on first use, then only read.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/invocation.h"

namespace vorn_cli {

// The program: the root of the table, and the name its completion scripts
// and diagnostics use by default.
inline constexpr std::string_view kProgramName = "vorn_policy_cli";
// The hidden first word of the completion protocol; the command tree never
// sees it.
inline constexpr std::string_view kCompleteWord = "__complete";
// Offered at every level besides a command's own options; CLI11 itself
// adds the help options, the binding the version option.
inline constexpr std::string_view kVersionOption = "--version";
inline constexpr std::string_view kCommonOptions[] = {"--help", "-h", kVersionOption};

enum class ParamKind {
  kPositional,  // a word in its place
  kOption,      // "--name value" or "--name=value"
  kFlag,        // "--name" alone; no negative form
};

// What a parameter's value completes to at the shell.
enum class Completes { kNothing, kSessionIds, kTargetIds, kProfileIds, kPolicyIds, kFiles, kChoices };

// The member of Args a parameter's value goes to.
using ParamTarget = std::variant<std::string Args::*, std::optional<std::string> Args::*, bool Args::*,
                                 PagerMode Args::*>;

struct ParamSpec {
  std::string_view name;  // "session_id": shown as SESSION_ID, or as --session-id
  ParamKind kind;
  bool required;
  std::string_view default_value;  // used when not required and not given; "" means absent
  std::span<const std::string_view> choices;  // the only values it takes; empty for free values
  // The value travels inside a request, so it must be UTF-8; paths need not.
  bool request_text;
  Completes completes;
  ParamTarget target;
};

struct CommandSpec {
  std::vector<std::string_view> group;  // words of the group it belongs to; empty for the root
  std::string_view name;
  Handler handler;
  std::vector<ParamSpec> params;  // positionals first; a paging command's --pager last
  // Whether it pages its answer: it then takes --pager, bound to Args::pager.
  bool pages = false;
  // Where one handler serves several commands: what the row says to it.
  std::string_view action = {};
  std::string_view module = {};
  std::string_view id_field = {};
  // Options of which exactly one must be given.
  std::vector<std::optional<std::string> Args::*> exactly_one_of = {};
  // Whether an ok answer that names failed or skipped policies still ends
  // the command with exit status 1: the stages a script goes on from.
  bool judges_policies = false;
};

struct GroupSpec {
  std::vector<std::string_view> path;
  std::string_view help;
};

using CommandPath = std::vector<std::string>;

const std::vector<GroupSpec>& command_groups();   // attachment order
const std::vector<CommandSpec>& command_table();  // registration order
std::string_view root_help();

// "--dry-run" for "dry_run"; "SESSION_ID" for a positional "session_id".
std::string param_display_name(const ParamSpec& param);
// "session params show".
std::string command_words(const CommandSpec& command);

// The root (the empty path) and the groups.
bool is_group(const CommandPath& path);
const CommandSpec* find_command(const CommandPath& path);
// The words that may follow `path`: its groups in attachment order, then
// its commands in registration order; none for a command.
std::vector<std::string_view> next_words(const CommandPath& path);
// The first option or flag of any command shown as `name`.
const ParamSpec* find_option(std::string_view name);

// The handler of completion install, which lives with the completion code
// it writes out (completion_install.cc).
int completion_install(const Invocation& call);

}  // namespace vorn_cli
