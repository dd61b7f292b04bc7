/*
 * Checks completion end to end through complete(). Each test builds a resource tree in a temporary
 * directory and starts a fake daemon, and both are named through the two environment variables
 * that completion reads. Session ids come from answers queued on the fake daemon, and target,
 * profile and policy ids come from the TOML files. Most cases are built by complete_after, which
 * turns a blank-separated prefix and the current word into the argv the shell scripts send. The
 * last two tests check the option tables directly and run the real binary.
 */
#include "cli/completion_runtime.h"

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cli/completion_lookups.h"
#include "support/fake_daemon.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vorn_cli::completion_runtime {
namespace {

using testing::FakeDaemon;
using testing::TempDir;
using testing::write_file;
using Words = std::vector<std::string>;

// The root words in bytewise sorted order, which is the order prefix_filter returns them in when
// nothing is typed.
const Words kRoots = {"check", "completion", "events", "list", "policy", "profile", "resources", "session", "target"};
const Words kSessionCommands = {"apply",   "backup",  "close",     "commit",   "create", "discard", "events",
                                "list",    "monitor", "params",    "pre-check", "rollback", "status", "verify"};
const Words kSessionIds = {"s-1", "s-2", "x-9"};
const Words kTargetIds = {"db", "web"};
const Words kPolicyIds = {"p-one", "p-two"};

// Builds a daemon answer of the shape the session-id lookup is fed here: a "sessions" array of
// objects, each holding only "session_id", plus a matching "count".
JsonObject sessions_answer(const Words& ids) {
  Json sessions = Json::array();
  for (const std::string& id : ids) sessions.push_back({{"session_id", id}});
  return {{"sessions", sessions}, {"count", ids.size()}};
}

// A resource tree and a fake daemon, named by the two environment variables
// completion reads.
class CompletionTest : public ::testing::Test {
 protected:
  // dir_ is declared before daemon_, so the temporary directory already exists when this
  // initializer reads its path. env_ is declared last, so its variables are set only after both
  // are built.
  CompletionTest() : daemon_(dir_.path() / "d.sock") {
    const std::filesystem::path root = dir_.path() / "resources";
    write_file(root / "targets/web.toml", "target_id = \"web\"\n");
    write_file(root / "targets/db.toml", "target_id = \"db\"\nname = \"Database\"\n");
    write_file(root / "profiles/base.toml", "profile_id = \"base\"\n");
    // Policies sit one directory per id, each with its own policy.toml, while targets and profiles
    // are flat files.
    write_file(root / "policies/p-one/policy.toml", "policy_id = \"p-one\"\n");
    write_file(root / "policies/p-two/policy.toml", "policy_id = \"p-two\"\n");
    env_.set("VORN_POLICY_RESOURCE_ROOT", root.string());
    env_.set("VORN_POLICY_CORE_SOCKET_PATH", daemon_.socket_path().string());
  }

  // Completes the word `current` typed after `before` (blank-separated).
  static Words complete_after(const std::string& before, const std::string& current) {
    // argv[1] is left empty until the words are counted, because the cursor index depends on how
    // many words come before the current one.
    Words argv = {"bash", "", "--", "vorn_policy_cli"};
    std::istringstream in(before);
    for (std::string word; in >> word;) argv.push_back(word);
    // The words start at argv index 3, so the current word's index among them is argv.size() - 3.
    // For the prefix "session", argv is bash, "", "--", vorn_policy_cli, session, which gives 5 -
    // 3 = 2. Word 2 is the current word appended next.
    argv[1] = std::to_string(argv.size() - 3);
    argv.push_back(current);
    return complete(argv);
  }

  TempDir dir_;
  FakeDaemon daemon_;
  testing::ScopedEnv env_;
};

// Among these cases, "session foo" gets nothing because a word that is not a command word ends the
// group's offer. "foo" still gets the roots because the root offers its words whatever follows.
// "session status abc" still gets ids because the first positional's rule answers no matter how
// many positionals are already typed.
TEST_F(CompletionTest, WhatIsOfferedAfterTheWordsBeforeTheCursor) {
  daemon_.add_final(true, "OK", sessions_answer(kSessionIds));
  struct Case {
    const char* before;
    const char* current;
    Words output;
  };
  const Case cases[] = {
      {"", "", kRoots},
      {"", "s", {"session"}},
      {"session", "", kSessionCommands},
      {"session", "p", {"params", "pre-check"}},
      {"session params", "", {"export", "import", "show", "validate"}},
      {"session params show", "", kSessionIds},
      {"session status", "", kSessionIds},
      {"session status abc", "", kSessionIds},
      {"session status", "s-", {"s-1", "s-2"}},
      {"session foo", "", {}},
      {"foo", "", kRoots},
      {"--version", "", kRoots},
      {"check", "", {}},
      {"session --pager auto", "", kSessionCommands},
      {"session create --target", "", kTargetIds},
      {"target show", "", kTargetIds},
      {"profile check", "", {"base"}},
      {"policy status", "", kPolicyIds},
      {"policy params x", "", {}},
      {"policy params show", "", kPolicyIds},
      {"session params show S1 --policy", "p-t", {"p-two"}},
      {"events list --session-id", "", kSessionIds},
      {"events list --policy-id", "", kPolicyIds},
      {"completion install --shell", "", {"bash", "fish", "zsh"}},
      {"completion install --mode", "", {"dynamic", "static"}},
      {"session list --pager", "a", {"always", "auto"}},
      {"session params show --format", "", {"json", "table", "toml"}},
      {"resources check", "", {}},
      {"session create", "", {}},
      {"session status", "--session-id=", {}},
      {"session status", "-", {"--help", "--version", "-h"}},
      {"session close S1", "--", {"--help", "--no-rollback", "--version"}},
      {"session discard S1", "--n", {}},
      {"check", "-", {"--help", "--version", "-h"}},
      {"events list", "--p", {"--pager", "--policy-id"}},
      // File paths get nothing, so the shell falls back to file names.
      {"session params import S1 --input", "", {}},
      {"policy params export X1 --output", "do", {}},
      {"session params validate --input=x.toml", "", kSessionIds},
  };
  // The trace shows the prefix and the current word, so a failing case can be found among the many
  // checked in one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " | " + c.current);
    EXPECT_EQ(complete_after(c.before, c.current), c.output);
  }
}

// Requests a shell could send in a broken form, given as raw argv. Each of them is answered with
// nothing rather than an error, except a cursor index that is not a number.
TEST_F(CompletionTest, CursorPositionsAndMalformedRequests) {
  daemon_.add_final(true, "OK", sessions_answer(kSessionIds));
  struct Case {
    const char* name;
    Words argv;
    Words output;
  };
  const Case cases[] = {
      {"too few arguments", {"bash", "1"}, {}},
      {"no separator", {"bash", "1", "vorn_policy_cli", "s"}, {}},
      {"no words", {"bash", "1", "--"}, {}},
      {"negative cursor", {"bash", "-1", "--", "vorn_policy_cli", "s"}, {}},
      {"cursor on the program name", {"bash", "0", "--", "vorn_policy_cli"}, {}},
      {"cursor just past the words", {"bash", "2", "--", "vorn_policy_cli", "session"}, kSessionCommands},
      // Previous and current are both empty; the path comes from all words.
      {"cursor far past the words", {"bash", "9", "--", "vorn_policy_cli", "session", "status"}, kSessionIds},
      {"only the first separator counts", {"bash", "2", "--", "vorn_policy_cli", "--", "s"}, {"session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(complete(c.argv), c.output);
  }
  // "two" is not a decimal integer, so parse_cword throws. complete() lets the exception through,
  // and completion_runtime::main is the one that swallows it.
  EXPECT_THROW(complete({"bash", "two", "--", "vorn_policy_cli"}), std::invalid_argument);
}

// Ids 1300 down to 1000, plus a second "id-1000", make 302 entries with 301 unique ones, and every
// one matches "id-". After sorting and de-duplicating, the first 200 kept are id-1000 through
// id-1199.
TEST_F(CompletionTest, AtMostTheFirst200MatchesEachOnce) {
  Words ids;
  for (int i = 300; i >= 0; --i) ids.push_back("id-" + std::to_string(1000 + i));
  ids.push_back("id-1000");
  daemon_.add_final(true, "OK", sessions_answer(ids));
  const Words output = complete_after("session status", "id-");
  ASSERT_EQ(output.size(), kMaxCandidates);
  EXPECT_EQ(output.front(), "id-1000");
  EXPECT_EQ(output.back(), "id-1199");
}

// Each hostile id goes both into the daemon's session list and into a target file, so both sources
// are checked to drop ids holding control characters.
TEST_F(CompletionTest, IdsHoldingControlCharactersAreNotOffered) {
  struct Case {
    std::string id;
    const char* toml;  // the same id as a TOML string
  };
  const Case cases[] = {
      {"a\nb", R"("a\nb")"},
      {"tab\there", R"("tab\there")"},
      {"cr\r", R"("cr\r")"},
      {"esc\x1b]0;title\x07", R"("esc\u001b]0;title\u0007")"},
      {"del\x7f", R"("del\u007f")"},
      {"c1\xc2\x9bx", R"("c1\u009bx")"},
  };
  // "s-1" is the only clean session id, so it must be the only one offered.
  Words session_ids = {"s-1"};
  const std::filesystem::path root = dir_.path() / "resources";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    session_ids.push_back(cases[i].id);
    write_file(root / ("targets/hostile" + std::to_string(i) + ".toml"), std::string("target_id = ") + cases[i].toml + "\n");
  }
  daemon_.add_final(true, "OK", sessions_answer(session_ids));
  EXPECT_EQ(complete_after("session status", ""), Words{"s-1"});
  // The hostile target files are dropped, so only the fixture's "db" and "web" remain.
  EXPECT_EQ(complete_after("target show", ""), kTargetIds);
  // Non-ASCII text that is no control character stays.
  write_file(root / "targets/accent.toml", "target_id = \"caf\xc3\xa9\"\n");
  // A UTF-8 id with no control character passes the filter and matches the one-byte prefix "c".
  EXPECT_EQ(complete_after("target show", "c"), Words{"caf\xc3\xa9"});
}

// The resource root now points at a directory that does not exist, so the target-id lookup yields
// an empty list.
TEST_F(CompletionTest, AnEmptyAnswerEndsTheSearch) {
  env_.set("VORN_POLICY_RESOURCE_ROOT", (dir_.path() / "nothing").string());
  // "--target" answers with no ids, so the positional rule is never asked.
  EXPECT_EQ(complete_after("target show --target", ""), Words{});
}

// Needs no fixture: the option lists come from the command table alone, with no files and no
// daemon.
TEST(CompletionTablesTest, EveryOptionListEndsWithHelpAndVersion) {
  const std::vector<CommandPath> paths = {{},
                                          {"session"},
                                          {"session", "params"},
                                          {"session", "params", "show"},
                                          {"policy", "params", "show"},
                                          {"session", "params", "export"},
                                          {"policy", "params", "export"},
                                          {"session", "close"},
                                          {"session", "discard"},
                                          {"completion", "install"},
                                          {"check"},
                                          {"resources", "check"}};
  for (const CommandPath& path : paths) {
    const std::vector<std::string> options = detail::options_for(path);
    // At least three entries must exist before the last three are sliced off with options.end() -
    // 3.
    ASSERT_GE(options.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(options.end() - 3, options.end()),
              (std::vector<std::string>{"--help", "-h", "--version"}));
  }
  // A command's own options come before the common ones, in table order.
  EXPECT_EQ(detail::options_for({"session", "params", "show"}).front(), "--policy");
  EXPECT_EQ(detail::options_for({"policy", "params", "show"}).front(), "--format");
  // session discard has no options of its own, so its list is exactly the three common options.
  EXPECT_EQ(detail::options_for({"session", "discard"}).size(), 3u);
  // Every option of the table that takes a value, --format included.
  EXPECT_TRUE(detail::option_takes_separate_value("--format"));
  EXPECT_FALSE(detail::option_takes_separate_value("--dry-run"));
  // A token holding "=" carries its own value, so the word after it is not skipped as a value.
  EXPECT_FALSE(detail::option_takes_separate_value("--target=web"));
  EXPECT_TRUE(detail::option_takes_separate_value("--target"));
}

// Runs through the real binary, where the entry hands "__complete" requests to
// completion_runtime::main.
TEST(CompletionEntryTest, ThroughTheBinaryAlwaysStatusZeroAndNothingOnStandardError) {
  // The first request has no arguments at all, so complete() sees fewer than three and returns
  // nothing. The second has the non-numeric cursor "x", which throws inside complete() and is
  // caught in main.
  const std::vector<Words> requests = {
      {"__complete"},
      {"__complete", "bash", "x", "--", "vorn_policy_cli", "s"},
      {"__complete", "bash", "1", "--", "vorn_policy_cli", "se"},
  };
  for (const Words& request : requests) {
    const testing::ProcessResult result = testing::run_cli(request);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  }
  // requests[2] completes "se" at cursor 1, which gives the single root word "session".
  EXPECT_EQ(testing::run_cli(requests[2]).out, "session\n");
  testing::ProcessOptions closed;
  closed.stdout_closed = true;
  // With standard output closed, the write loop in main fails and stops, and the status is still
  // 0.
  EXPECT_EQ(testing::run_cli({"__complete", "bash", "1", "--", "vorn_policy_cli", ""}, closed).status, 0);
}

}  // namespace
}  // namespace vorn_cli::completion_runtime
