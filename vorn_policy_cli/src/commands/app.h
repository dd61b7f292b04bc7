#pragma once

// The client's command line: one declarative table of groups and commands
// that both builds the CLI11 tree and feeds the static completion
// generator, and the entry that parses the operator's words, runs the one
// chosen handler and turns errors into exit statuses. Single-threaded; the
// tree is built once per process and only for ordinary commands.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/errors.h"
#include "render/final.h"

namespace vorn_cli {

// Bad operator input and local file or terminal problems: "ERROR: " and the
// message on standard error, exit status 2.
class CliInputError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Ends the process with `status` once it has unwound to the entry point,
// after everything written has been flushed. Not an error: nothing that
// catches errors catches it.
struct ProcessExit {
  int status;
};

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

struct ParamSpec {
  std::string_view name;  // handler parameter name, e.g. "session_id", "no_rollback"
  bool positional;        // positional-only, else option-only ("--" + name with '-' for '_')
  ParamType type;
  bool required;
  std::string_view default_value;  // used when not required and not given; "" means absent
};

class Invocation;
using Handler = void (*)(const Invocation&);

struct CommandSpec {
  std::vector<std::string_view> group;  // words of the group it belongs to; empty for the root
  std::string_view name;
  Handler handler;
  std::vector<ParamSpec> params;
  // For the commands of the target, profile and policy groups: the daemon
  // module and the member that carries the id.
  std::string_view module = {};
  std::string_view id_field = {};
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

// The values one command was called with.
class Invocation {
 public:
  Invocation(const CommandSpec& command, std::map<std::string, std::string, std::less<>> values)
      : command_(command), values_(std::move(values)) {}
  const CommandSpec& command() const { return command_; }
  // A required parameter, or one with a default.
  const std::string& text(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  bool flag(std::string_view name) const;
  PagerMode pager() const;

 private:
  const CommandSpec& command_;
  std::map<std::string, std::string, std::less<>> values_;
};

std::string get_cli_version();

// Parses the words after the program name, runs the chosen handler and
// returns the exit status; what nothing catches is reported here as the
// last line of defence (status 1).
int run_cli(const std::vector<std::string>& words);

}  // namespace vorn_cli
