/*
 * Builds a CLI11 app tree from the command table, parses the operator's words into it and runs the
 * one handler they choose. The constructor attaches every group under its parent and every command
 * under its group, giving each parameter a ParamSlot that CLI11 writes into; bound_ maps each
 * command's app back to its spec and slots. After a parse, chosen walks the parsed subcommands
 * down to the deepest one and copies that command's slots into a fresh Invocation through store.
 * run_command_line then enforces the exactly-one rule and calls the handler, so chosen is only
 * meaningful after parse.
 */
#include "cli/command_line.h"

#include <deque>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include <CLI/CLI.hpp>

#include "cli/command_table.h"
#include "cli/version.h"
#include "commands/input_error.h"
#include "term/console.h"
#include "text/utf8.h"

namespace vorn_cli {
namespace {

// One parameter of one registered command, where CLI11 stores its value.
struct ParamSlot {
  const ParamSpec* spec;
  // CLI11 writes an option's text here; it starts as the spec's default before any parse.
  std::string value;
  // CLI11 binds flags here, but store decides a flag from the option's count, not from this field.
  bool present = false;
  // Set by add_command for every slot; store dereferences it, so each slot must be bound before a
  // parse.
  CLI::Option* option = nullptr;
};

// A command's spec with pointers to its slots, in the order of its params; the slots themselves
// live in CommandLine::slots_.
struct BoundCommand {
  const CommandSpec* spec;
  std::vector<ParamSlot*> slots;
};

// Values that travel inside a request must be UTF-8, or the request could
// not be written as JSON.
const CLI::Validator& utf8_text_validator() {
  // Built once and shared by every request-text option; CLI11 takes the empty string the lambda
  // returns as success and any other string as the error message.
  static const CLI::Validator validator(
      [](const std::string& value) {
        std::optional<std::string> fault = text::utf8_error(value);
        return fault ? "value is not valid UTF-8 text (" + *fault + ")" : std::string();
      },
      "");
  return validator;
}

// Puts the value a slot holds (or its default) into its member of `args`.
void store(const ParamSlot& slot, Args& args) {
  const ParamSpec& spec = *slot.spec;
  // Given means the option appeared on the command line; the slot's text cannot tell this, since
  // it already holds the default before the parse.
  const bool given = slot.option->count() > 0;
  // An absent option with an empty default yields no value, so a plain string member keeps its
  // initial value and an optional member becomes nullopt.
  const std::optional<std::string> value =
      given ? std::optional(slot.value)
            : (spec.default_value.empty() ? std::nullopt : std::optional<std::string>(spec.default_value));
  // Dispatches on the member-pointer type held in spec.target; each branch is chosen at compile
  // time.
  std::visit(
      [&](auto member) {
        using Member = std::remove_reference_t<decltype(args.*member)>;
        if constexpr (std::is_same_v<Member, bool>) {
          // A flag's member is true exactly when it was given; defaults never apply to flags.
          args.*member = given;
        } else if constexpr (std::is_same_v<Member, PagerMode>) {
          // The pager mode arrives as text, already limited to the mode names by the IsMember
          // check, and is converted here.
          if (value) args.*member = pager_mode_named(*value);
        } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
          // Optional members carry absence through unchanged, which check_exactly_one later
          // counts.
          args.*member = value;
        } else if (value) {
          args.*member = *value;
        }
      },
      spec.target);
}

// The command's options of which exactly one must be given, checked before
// its handler runs.
void check_exactly_one(const CommandSpec& command, const Args& args) {
  if (command.exactly_one_of.empty()) return;
  std::vector<std::string> names;
  int given = 0;
  for (const auto member : command.exactly_one_of) {
    // Only has_value counts, so an option given as an empty string still counts as given.
    given += (args.*member).has_value() ? 1 : 0;
    for (const ParamSpec& param : command.params) {
      // Display names are collected only for the error message, from the params whose target is
      // this member.
      if (param.target == ParamTarget(member)) names.push_back(param_display_name(param));
    }
  }
  // Example: events list with neither --session-id nor --policy-id, or with both, gives a count of
  // 0 or 2 and throws with both names joined.
  if (given == 1) return;
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i) listed += (i == 0 ? "" : " 或 ") + names[i];
  throw CliInputError("必须且只能提供 " + listed + " 其中一个");
}

class CommandLine {
 public:
  CommandLine() : root_(std::string(root_help()), std::string(kProgramName)) {
    root_.set_version_flag(std::string(kVersionOption), get_cli_version());
    // Zero or one subcommand at each level, so the words may stop at a group; run_command_line
    // answers that with the group's help.
    root_.require_subcommand(0, 1);
    for (const GroupSpec& group : command_groups()) {
      // The parent must already be in groups_, which is why command_groups lists parents before
      // children; groups_.at throws otherwise.
      CLI::App* parent = find_group({group.path.begin(), group.path.end() - 1});
      CLI::App* app = parent->add_subcommand(std::string(group.path.back()), std::string(group.help));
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
    // After a parse only the chosen subcommand is listed at each level, so following the first one
    // reaches the deepest app the words named.
    CLI::App* current = &root_;
    while (!current->get_subcommands().empty()) current = current->get_subcommands().front();
    const auto found = bound_.find(current);
    // An app with no bound command is the root or a group.
    if (found == bound_.end()) {
      *group = current;
      return std::nullopt;
    }
    const CommandSpec& command = *found->second.spec;
    // Args start empty; store fills only the members that this command's params target.
    Invocation call{{}, command_words(command), command.module, command.action, command.id_field,
                    command.judges_policies};
    for (const ParamSlot* slot : found->second.slots) store(*slot, call.args);
    return std::pair{&command, std::move(call)};
  }

 private:
  CLI::App* find_group(const std::vector<std::string_view>& path) {
    if (path.empty()) return &root_;
    // at throws for an unknown path instead of handing back a null parent.
    return groups_.at(path);
  }

  void add_command(const CommandSpec& command) {
    CLI::App* app = find_group(command.group)->add_subcommand(std::string(command.name), "");
    app->fallthrough();
    BoundCommand bound{&command, {}};
    for (const ParamSpec& param : command.params) {
      // A deque keeps earlier slots at their addresses while later ones are added; CLI11 holds
      // references to value and present, and bound.slots holds pointers.
      ParamSlot& slot = slots_.emplace_back(ParamSlot{&param, std::string(param.default_value)});
      bound.slots.push_back(&slot);
      const std::string name = param_display_name(param);
      if (param.kind == ParamKind::kFlag) {
        slot.option = app->add_flag(name, slot.present)->disable_flag_override();
        continue;
      }
      slot.option = app->add_option(name, slot.value);
      if (param.required) slot.option->required();
      // The default is also applied by store itself when the option is absent, since the option's
      // count then stays 0.
      if (!param.default_value.empty()) slot.option->default_str(std::string(param.default_value));
      // A choice list takes precedence over the UTF-8 check; choice options are built with
      // request_text false in any case.
      if (!param.choices.empty()) {
        slot.option->check(CLI::IsMember(std::vector<std::string>(param.choices.begin(), param.choices.end())));
      } else if (param.request_text) {
        slot.option->check(utf8_text_validator());
      }
    }
    // Keyed by the app, so chosen can find the command from the deepest parsed subcommand.
    bound_.emplace(app, std::move(bound));
  }

  CLI::App root_;
  // Group path to its app; read only while groups and commands are attached.
  std::map<std::vector<std::string_view>, CLI::App*> groups_;
  std::deque<ParamSlot> slots_;
  std::map<const CLI::App*, BoundCommand> bound_;
};

}  // namespace

int run_command_line(const std::vector<std::string>& words) {
  // Built afresh for each call; the tree depends only on the static tables.
  CommandLine command_line;
  CLI::App& root = command_line.root();
  try {
    // CLI11's vector overload of parse expects the words last-first and consumes them from the
    // back.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    root.parse(reversed);
  } catch (const CLI::Success& done) {
    // CLI11 reports help and version as a Success exception; exit prints the text and returns its
    // status.
    return root.exit(done);  // help and version
  } catch (const CLI::ParseError& error) {
    // Any other parse failure becomes a CliInputError that carries CLI11's message.
    throw CliInputError(error.what());
  }
  CLI::App* group = nullptr;
  std::optional<std::pair<const CommandSpec*, Invocation>> chosen = command_line.chosen(&group);
  if (!chosen.has_value()) {
    // Words that stop at a group name no command: show what it offers.
    stdout_console().write_raw(group->help());
    return 0;
  }
  const auto& [command, call] = *chosen;
  // Runs after store has filled the Args, so absent options are already nullopt; the handler never
  // runs when the rule fails.
  check_exactly_one(*command, call.args);
  return command->handler(call);
}

}  // namespace vorn_cli
