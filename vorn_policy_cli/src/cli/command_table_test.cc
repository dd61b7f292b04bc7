// What the CLI11 binding and completion rely on when they read the table.

#include "cli/command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vorn_cli {
namespace {

// The full word path of a command: its group words followed by its own name. This is the key that
// find_command and is_group take.
CommandPath path_of(const CommandSpec& command) {
  CommandPath path(command.group.begin(), command.group.end());
  path.emplace_back(command.name);
  return path;
}

// Completion finds an option's values by its name alone, whatever command
// it follows.
TEST(CommandTableTest, AnOptionNameMeansTheSameInEveryCommand) {
  // Holds the first option seen under each display name; every later option with that name is
  // compared against it.
  std::map<std::string, const ParamSpec*> first;
  for (const CommandSpec& command : command_table()) {
    for (const ParamSpec& param : command.params) {
      if (param.kind == ParamKind::kPositional) continue;
      const std::string name = param_display_name(param);
      SCOPED_TRACE(command_words(command) + " " + name);
      // emplace keeps the first entry, so a repeated name yields inserted false and the earlier
      // row, whose kind, completion source and choices must match.
      const auto [seen, inserted] = first.emplace(name, &param);
      if (inserted) continue;
      EXPECT_EQ(param.kind, seen->second->kind);
      EXPECT_EQ(param.completes, seen->second->completes);
      // The four-iterator std::equal also fails when the two choice lists differ in length.
      EXPECT_TRUE(std::equal(param.choices.begin(), param.choices.end(), seen->second->choices.begin(),
                             seen->second->choices.end()));
    }
  }
}

TEST(CommandTableTest, EveryCommandHasItsOwnWordsUnderAGroup) {
  std::set<CommandPath> seen;
  for (const CommandSpec& command : command_table()) {
    SCOPED_TRACE(command_words(command));
    // The group prefix alone must name a group and the full path must not, so no command's words
    // double as a group's.
    EXPECT_TRUE(is_group({command.group.begin(), command.group.end()}));
    EXPECT_FALSE(is_group(path_of(command)));
    // A second row with the same words fails the insert.
    EXPECT_TRUE(seen.insert(path_of(command)).second);
    EXPECT_EQ(find_command(path_of(command)), &command);
  }
  // The table holds exactly 38 distinct command paths; adding or removing a row changes this
  // count.
  EXPECT_EQ(seen.size(), 38u);
}

TEST(CommandTableTest, RowsSayWhatTheirHandlersRead) {
  for (const CommandSpec& command : command_table()) {
    SCOPED_TRACE(command_words(command));
    bool positional_done = false;
    for (const ParamSpec& param : command.params) {
      // Positionals come first; completion offers the first one's values.
      if (param.kind != ParamKind::kPositional) positional_done = true;
      // Any positional that comes after an option fails here.
      EXPECT_FALSE(param.kind == ParamKind::kPositional && positional_done);
      // A row completes from its choices exactly when it lists some, and never has choices under
      // another completion source.
      EXPECT_EQ(param.completes == Completes::kChoices, !param.choices.empty());
    }
    // The pager option, when present, must be the last parameter, and exactly the rows marked
    // pages carry it.
    const bool has_pager = !command.params.empty() && command.params.back().target == ParamTarget(&Args::pager);
    EXPECT_EQ(has_pager, command.pages);
    // Each member named in exactly_one_of must be bound by one of the command's own parameters.
    for (const auto member : command.exactly_one_of) {
      EXPECT_TRUE(std::any_of(command.params.begin(), command.params.end(),
                              [&](const ParamSpec& param) { return param.target == ParamTarget(member); }));
    }
  }
}

TEST(CommandTableTest, WordsThatFollowAPath) {
  EXPECT_EQ(next_words({"policy", "params"}), (std::vector<std::string_view>{"show", "export", "validate", "import"}));
  EXPECT_EQ(next_words({"events"}), std::vector<std::string_view>{"list"});
  EXPECT_TRUE(next_words({"session", "status"}).empty());
  EXPECT_TRUE(next_words({"nothing"}).empty());
  // The empty path yields the nine top-level words.
  EXPECT_EQ(next_words({}).size(), 9u);
  // A group path names no command.
  EXPECT_EQ(find_command({"session"}), nullptr);
  EXPECT_EQ(find_option("--policy-id")->completes, Completes::kPolicyIds);
  // A positional's display name is not found as an option.
  EXPECT_EQ(find_option("SESSION_ID"), nullptr);
}

}  // namespace
}  // namespace vorn_cli
