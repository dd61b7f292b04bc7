/*
 * Checks shell_split on raw strings, then parse_simple_pager_command and choose_pager with PATH
 * set to a temporary directory of small scripts. Every command is compared word for word, or as
 * absent.
 */
#include "term/pager_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/bin_dir.h"
#include "support/scoped_env.h"

namespace vorn_cli::term {
namespace {

namespace fs = std::filesystem;
using testing::BinDir;
using testing::ScopedEnv;

TEST(PagerCommandTest, ShellSplitting) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* raw;
    std::optional<Words> words;
  };
  // In double quotes "\d" keeps its backslash, while the escaped quote and backslash lose theirs.
  const Case cases[] = {
      {"less -R", Words{"less", "-R"}},
      {"  less\t-R \n", Words{"less", "-R"}},
      {"less | cat", Words{"less", "|", "cat"}},
      {"less>out", Words{"less", ">", "out"}},
      {"less >&2", Words{"less", ">&", "2"}},
      {"less '-Pa|b'", Words{"less", "-Pa|b"}},
      {"less \"a\\\"b\\\\c\\d\"", Words{"less", "a\"b\\c\\d"}},
      {"less a\\ b", Words{"less", "a b"}},
      {"less ''", Words{"less", ""}},
      {"less # -R", Words{"less"}},
      {"less#x -R", Words{"less"}},
      {"less 'open", std::nullopt},
      {"less \"open", std::nullopt},
      {"less \\", std::nullopt},
      {"   ", Words{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(shell_split(c.raw), c.words);
  }
}

TEST(PagerCommandTest, RefusesShellSyntaxShellsAndUnknownPrograms) {
  BinDir bin;
  const std::string less = bin.add("less", "#!/bin/sh\n");
  bin.add("zsh", "#!/bin/sh\n");
  // Mode 0644 leaves the file without execute permission, so access with X_OK fails for it.
  bin.add("notexec", "#!/bin/sh\n", 0644);
  ScopedEnv env;
  env.set("PATH", bin.path());
  using Command = std::optional<PagerCommand>;
  const std::string by_path = less + " -F";
  struct Case {
    std::string raw;
    Command command;
  };
  // The quoted ";" is still refused because the word equals an operator token, and 'a&&b' is
  // refused by the character check.
  const Case cases[] = {
      {"less -R", PagerCommand{less, "-R"}},
      {"less | cat", std::nullopt},
      {"less >&2", std::nullopt},
      {"less ';'", std::nullopt},
      {"less `id`", std::nullopt},
      {"less a&&b", std::nullopt},
      {"less 'a&&b'", std::nullopt},
      {"zsh", std::nullopt},
      {"/bin/bash", std::nullopt},
      {"sh -c less", std::nullopt},
      {"missing-pager", std::nullopt},
      {"notexec", std::nullopt},
      {"less 'open", std::nullopt},
      {"   ", std::nullopt},
      {by_path, PagerCommand{less, "-F"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parse_simple_pager_command(c.raw), c.command);
  }
}

TEST(PagerCommandTest, ChoosesSettingThenFallbacks) {
  BinDir bin;
  const std::string less = bin.add("less", "#!/bin/sh\n");
  const std::string mine = bin.add("mine", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::optional<std::string> vorn;
    std::optional<std::string> pager;
    bool with_less;
    std::optional<PagerCommand> command;
  };
  // The "nothing usable" case must stay last, because it deletes less for the cases that follow.
  const Case cases[] = {
      {"own setting first", "mine -x", "less", true, PagerCommand{mine, "-x"}},
      {"PAGER when own unset", std::nullopt, "less -R", true, PagerCommand{less, "-R"}},
      {"unusable own setting falls to PAGER", "mine | cat", "mine", true, PagerCommand{mine}},
      {"empty settings skipped", "", "", true, PagerCommand{less}},
      {"shell refused, less used", std::nullopt, "/bin/bash", true, PagerCommand{less}},
      {"nothing usable", std::nullopt, "missing", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.with_less) fs::remove(less);
    ScopedEnv env;
    env.set("PATH", bin.path()).set_or_unset("VORN_POLICY_PAGER", c.vorn).set_or_unset("PAGER", c.pager);
    EXPECT_EQ(choose_pager(), c.command);
  }
}

}  // namespace
}  // namespace vorn_cli::term
