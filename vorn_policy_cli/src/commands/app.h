#pragma once

// The client's command line: one declarative table of groups and commands
// that both builds the CLI11 tree and feeds the static completion
// generator, and the entry that parses the operator's words, runs the one
// chosen handler and turns errors into exit statuses. Single-threaded; the
// tree is built once per process and only for ordinary commands.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/input_error.h"
#include "commands/invocation.h"

namespace vorn_cli {

enum class ParamType {
  kText,                // free text; must be UTF-8 since it travels in a request
  kShell,               // "bash", "zsh", "fish"
  kCompletionMode,      // "static", "dynamic"
  kParamsOutputFormat,  // "table", "toml", "json"
  kPager,               // "auto", "always", "never"
  kOutputPath,          // a path; "-" is standard output
  kInputPath,           // a path; "-" is standard input
  kBoolFlag,            // present or not; no negative form
};

// The member of Args a parameter's value goes to.
using ParamTarget = std::variant<std::string Args::*, std::optional<std::string> Args::*, bool Args::*,
                                 PagerMode Args::*>;

struct ParamSpec {
  std::string_view name;  // e.g. "session_id", "no_rollback"
  bool positional;        // positional-only, else option-only ("--" + name with '-' for '_')
  ParamType type;
  bool required;
  std::string_view default_value;  // used when not required and not given; "" means absent
  ParamTarget target;
};

struct CommandSpec {
  std::vector<std::string_view> group;  // words of the group it belongs to; empty for the root
  std::string_view name;
  Handler handler;
  std::vector<ParamSpec> params;
  // Whether it pages its answer: it then takes --pager, bound to Args::pager.
  bool pages = false;
  // Where one handler serves several commands: what the row says to it.
  std::string_view action = {};
  std::string_view module = {};
  std::string_view id_field = {};
  // Options of which exactly one must be given.
  std::vector<std::optional<std::string> Args::*> exactly_one_of = {};
};

struct GroupSpec {
  std::vector<std::string_view> path;
  std::string_view help;
};

// The fixed choices of a parameter type; empty for the free types.
const std::vector<std::string_view>& param_choices(ParamType type);
// "--dry-run" for "dry_run"; "SESSION_ID" for a positional "session_id".
std::string param_display_name(const ParamSpec& param);

const std::vector<GroupSpec>& command_groups();    // attachment order
const std::vector<CommandSpec>& command_table();   // registration order

std::string get_cli_version();

// Parses the words after the program name, runs the chosen handler and
// returns the exit status; what nothing catches is reported here as the
// last line of defence (status 1).
int run_cli(const std::vector<std::string>& words);

}  // namespace vorn_cli
