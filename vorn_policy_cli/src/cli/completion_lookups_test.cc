/*
 * Exercises the completion lookups. resource_ids runs against a temporary resource tree chosen
 * through VORN_POLICY_RESOURCE_ROOT, and toml_nesting_within runs on texts that nest or only seem
 * to. session_ids runs against a FakeDaemon, called directly and through the CLI's __complete
 * command. The cases pin which files and packets yield ids and the size limits on both sides. They
 * also show that a missing, silent or endlessly chatty daemon gives an empty result within a
 * bounded time.
 */
#include "cli/completion_lookups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/fake_daemon.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vorn_cli::completion_runtime {
namespace {

using testing::FakeDaemon;
using testing::FakeReply;
using testing::final_packet;
using testing::progress_packet;
using testing::TempDir;
using testing::write_file;
using Words = std::vector<std::string>;

class ResourceIdsTest : public ::testing::Test {
 protected:
  // Every test of this fixture reads from its own temporary directory as resource root.
  ResourceIdsTest() { env_.set("VORN_POLICY_RESOURCE_ROOT", dir_.path().string()); }
  TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(ResourceIdsTest, OneIdPerReadableFileWithAStringUnderTheKey) {
  const std::filesystem::path& root = dir_.path();
  write_file(root / "targets/web.toml", "target_id = \"web\"\n");
  // Only the top-level key counts: the "nested" value under [extra] is ignored, while a
  // single-quoted literal string is accepted.
  write_file(root / "targets/db.toml", "# db\ntarget_id = 'db'\n[extra]\ntarget_id = \"nested\"\n");
  // An integer under the key gives no id.
  write_file(root / "targets/seven.toml", "target_id = 7\n");
  // Names starting with a dot are not skipped, so "hidden" appears in the result.
  write_file(root / "targets/.hidden.toml", "target_id = \"hidden\"\n");
  write_file(root / "targets/other.txt", "target_id = \"txt\"\n");
  // An unterminated string is invalid TOML, so the file gives nothing.
  write_file(root / "targets/broken.toml", "target_id = \"unterminated\n");
  // A lone 0xE9 byte is not valid UTF-8, so this file is refused before either TOML reader sees
  // it.
  write_file(root / "targets/latin1.toml", "target_id = \"caf\xe9\"\n");
  // A hundred nested arrays exceed the 64-level limit, so the valid id earlier in the same file is
  // dropped too.
  write_file(root / "targets/deep.toml", "target_id = \"deep\"\nx = " + std::string(100, '[') + std::string(100, ']') + "\n");
  // A directory with a .toml name fails the regular-file check.
  std::filesystem::create_directories(root / "targets/dir.toml");
  ::mkfifo((root / "targets/fifo.toml").c_str(), 0600);
  write_file(root / "profiles/a.toml", "profile_id = \"same\"\n");
  // Two files with the same id give it twice; duplicates are kept.
  write_file(root / "profiles/b.toml", "profile_id = \"same\"\n");
  write_file(root / "policies/p1/policy.toml", "policy_id = \"p-one\"\n");
  write_file(root / "policies/p2/policy.toml", "name = \"no id\"\n");
  // An empty string is still a string, and it shows up as "" in the sorted result.
  write_file(root / "policies/p3/policy.toml", "policy_id = \"\"\n");
  std::filesystem::create_directories(root / "policies/empty");
  // Under "policies" only subdirectories are read, so a loose .toml file there gives nothing.
  write_file(root / "policies/stray.toml", "policy_id = \"stray\"\n");
  // Entries that are links: followed to a directory, skipped otherwise.
  write_file(root / "elsewhere/linked/policy.toml", "policy_id = \"linked\"\n");
  std::filesystem::create_directory_symlink(root / "elsewhere/linked", root / "policies/linked");
  // A link to a file is no policy directory and is skipped; the dangling link below fails fstatat
  // and is skipped as well.
  std::filesystem::create_symlink(root / "policies/stray.toml", root / "policies/to-a-file");
  std::filesystem::create_symlink(root / "missing", root / "policies/dangling");
  // Files up to 1 MiB are read whole; larger ones are skipped.
  const std::string head = "target_id = \"big\"\n#";
  // 19 bytes of head, 1048556 'x' and a line end make exactly 1048576 bytes, the largest size
  // still read.
  write_file(root / "targets/at-limit.toml", head + std::string((1 << 20) - head.size() - 1, 'x') + "\n");
  // 20 bytes of head, 1048576 'x' and a line end make 1048597 bytes, over the limit, so "over" is
  // never offered.
  write_file(root / "targets/over-limit.toml", "target_id = \"over\"\n#" + std::string(1 << 20, 'x') + "\n");

  // Sorting by bytes puts "big" first and "web" last.
  EXPECT_EQ(resource_ids("targets", "target_id"), (Words{"big", "db", "hidden", "web"}));
  EXPECT_EQ(resource_ids("profiles", "profile_id"), (Words{"same", "same"}));
  // The empty id sorts before every other.
  EXPECT_EQ(resource_ids("policies", "policy_id"), (Words{"", "linked", "p-one"}));
  EXPECT_EQ(resource_ids("missing", "x_id"), Words{});
}

TEST_F(ResourceIdsTest, RootFromTheEnvironmentTheCurrentDirectoryOrTheDefault) {
  write_file(dir_.path() / "policies-real/p1/policy.toml", "policy_id = \"p-one\"\n");
  // The "policies" entry under the root is itself a link, which opendir follows.
  std::filesystem::create_directory_symlink(dir_.path() / "policies-real", dir_.path() / "policies");
  EXPECT_EQ(resource_ids("policies", "policy_id"), Words{"p-one"});

  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // A set but empty variable gives an empty root rather than the default, so "policies" is opened
  // relative to the current directory.
  env_.set("VORN_POLICY_RESOURCE_ROOT", "");
  EXPECT_EQ(resource_root(), std::filesystem::path());
  EXPECT_EQ(resource_ids("policies", "policy_id"), Words{"p-one"});
  std::filesystem::current_path(before);
  // Only an unset variable falls back to the default root.
  env_.unset("VORN_POLICY_RESOURCE_ROOT");
  EXPECT_EQ(resource_root(), std::filesystem::path("/etc/vorn-policy-core/resources"));
}

TEST(TomlNestingTest, CountsTablesArraysAndDottedKeysOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    bool within;
  };
  // In "plain", the dot of 1.5 adds one level only until the comma resets it. In the string,
  // comment and escaped-quote cases the hundred brackets are never counted, and the backslash
  // skips the quote that follows it.
  const Case cases[] = {
      {"plain", "a = [1.5, {b = [2]}]\n[t.u]\n[[v]]\n", true},
      {"sixty-four arrays", "a = " + std::string(63, '[') + std::string(63, ']'), true},
      {"sixty-five arrays", "a = " + std::string(65, '[') + std::string(65, ']'), false},
      {"a long dotted key", "a" + std::string(80, '.') + " = 1", false},
      {"brackets in strings", "a = \"" + std::string(100, '[') + "\"\nb = '" + std::string(100, '{') + "'", true},
      {"brackets in a multi-line string", "a = \"\"\"\n" + std::string(100, '[') + "\n\"\"\"", true},
      {"brackets in a comment", "# " + std::string(100, '[') + "\na = 1", true},
      {"an escaped quote", "a = \"\\\"" + std::string(100, '[') + "\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same limit of 64 that resource_ids applies.
    EXPECT_EQ(detail::toml_nesting_within(c.text, 64), c.within);
  }
}

class SessionIdsTest : public ::testing::Test {
 protected:
  // dir_ is declared before daemon_, so the temporary directory exists when the fake daemon
  // creates its socket in it.
  SessionIdsTest() : daemon_(dir_.path() / "d.sock") {}
  std::string path() const { return daemon_.socket_path().string(); }
  TempDir dir_;
  FakeDaemon daemon_;
};

TEST_F(SessionIdsTest, TheRequestIsOnePacketAskingForOnePage) {
  // An empty session list gives no ids, but the daemon still records the request.
  daemon_.add_final(true, "OK", JsonObject{{"sessions", JsonObject::array()}});
  EXPECT_EQ(session_ids(path()), Words{});
  const std::string request = daemon_.requests().at(0);
  // The request id starts with "completion-" and the client's process id; what follows the next
  // dash is not compared.
  const std::string head = "{\"id\":\"completion-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(request.rfind(head, 0), 0u) << request;
  // Everything after the id is fixed, page_size being kMaxCandidates.
  EXPECT_EQ(request.substr(request.find("\",\"module\"")),
            R"(","module":"sessions","action":"list","data":{"page_size":200}})");
}

// A final packet of exactly `size` bytes that names the session "big".
std::string final_of_size(std::size_t size) {
  const std::string head = R"({"kind":"final","ok":true,"data":{"sessions":[{"session_id":"big"}],"pad":")";
  const std::string tail = R"("}})";
  // Padding fills the "pad" string so that the whole packet is exactly `size` bytes; size must be
  // at least head plus tail.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// What the client offers for a session id while the daemon answers with
// the packets of each case.
TEST_F(SessionIdsTest, ThroughTheClientOnlyTheFinalsKindOkAndSessionIdsCount) {
  // Of these six entries only the string ids "b", "a" and "" are taken; a numeric id, a bare
  // string and an empty object are passed over.
  const std::string ok_final =
      R"({"id":"r","kind":"final","ok":true,"code":"OK","message":"m","data":{"sessions":[{"session_id":"b"},)"
      R"({"session_id":1},"c",{},{"session_id":"a"},{"session_id":""}]}})";
  const std::string only_a = R"({"session_id":"a"})";
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    const char* offered;  // an empty id is offered as an empty line
  };
  const Case cases[] = {
      // Whatever comes before the final is skipped, however it looks.
      {"after progress", {progress_packet("s", "p", "ok", "m"), ok_final}, "\na\nb\n"},
      {"after a packet without kind", {R"({"id":"x"})", ok_final}, "\na\nb\n"},
      {"after another kind", {R"({"id":"r","kind":"hello"})", R"({"kind":null})", R"({"kind":7})", ok_final}, "\na\nb\n"},
      {"after a progress without data", {R"({"id":"r","kind":"progress"})", ok_final}, "\na\nb\n"},
      {"after a progress without status",
       {R"({"id":"r","kind":"progress","data":{"stage":"s","policy_id":"p","message":"m"}})", ok_final},
       "\na\nb\n"},
      // Of the final, only "kind", "ok" and "data" are read.
      {"a final without id, code or message", {R"({"kind":"final","ok":true,"data":{"sessions":[)" + only_a + "]}}"}, "a\n"},
      {"a final whose code is null",
       {R"({"id":"r","kind":"final","ok":true,"code":null,"message":"m","data":{"sessions":[)" + only_a + "]}}"},
       "a\n"},
      {"ok false", {final_packet(false, "X", "m", {{"sessions", {{{"session_id", "a"}}}}})}, ""},
      {"ok a number", {R"({"kind":"final","ok":1,"data":{"sessions":[)" + only_a + "]}}"}, ""},
      {"ok a string", {R"({"kind":"final","ok":"true","data":{"sessions":[)" + only_a + "]}}"}, ""},
      {"no ok", {R"({"kind":"final","data":{"sessions":[)" + only_a + "]}}"}, ""},
      {"data not an object", {R"({"kind":"final","ok":true,"data":[])"}, ""},
      {"sessions not an array", {R"({"kind":"final","ok":true,"data":{"sessions":{}}})"}, ""},
      // A packet that cannot be read ends the lookup.
      {"not json before the final", {"{", ok_final}, ""},
      {"not an object", {"[1]", ok_final}, ""},
      {"not utf-8", {"{\"kind\":\"final\xff\"}"}, ""},
      {"nested too deep", {std::string(600, '[') + std::string(600, ']')}, ""},
      {"closed without an answer", {}, ""},
      {"closed after progress", {progress_packet("s", "p", "ok", "m")}, ""},
      // An answer up to 1 MiB is read; a longer one gives no ids.
      {"a final of 1048576 bytes", {final_of_size(1048576)}, "big\n"},
      {"a final of 1048577 bytes", {final_of_size(1048577)}, ""},
      {"a progress of 1048577 bytes first", {progress_packet("s", "p", "ok", std::string(1048576, 'm')), ok_final}, ""},
  };
  testing::ProcessOptions options;
  // The child finds the fake daemon's socket through this variable.
  options.env.emplace("VORN_POLICY_CORE_SOCKET_PATH", path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case queues its packets as the daemon's next reply.
    daemon_.add_reply(FakeReply{c.packets});
    testing::ProcessResult result;
    // An answer that reaches a loaded machine's client after its 50 ms
    // gives no ids, as it should; asked again (the fake daemon repeats its
    // last reply), only the packets decide.
    for (int attempt = 0; attempt < 3 && (attempt == 0 || result.out != c.offered); ++attempt) {
      // Completing word 3, the empty word after "session status", makes the client ask the daemon
      // for session ids.
      result = testing::run_cli({"__complete", "bash", "3", "--", "vorn_policy_cli", "session", "status", ""}, options);
    }
    // Even when the lookup gives nothing, completion exits with 0 and writes nothing to stderr.
    EXPECT_EQ(result.status, 0);
    // The ids come out sorted, one per line, so the daemon's order b, a, "" is printed as an empty
    // line, then a, then b.
    EXPECT_EQ(result.out, c.offered);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(SessionIdsTest, NoDaemonOrABadPathGivesNothing) {
  // A missing socket, an empty path and a 200-character path, longer than a Unix socket address
  // can hold, all give no ids.
  for (const std::string& bad : {(dir_.path() / "missing.sock").string(), std::string(), std::string(200, 'x')}) {
    EXPECT_EQ(session_ids(bad), Words{});
  }
}

TEST_F(SessionIdsTest, ASilentOrChattyDaemonIsLeftAfterTheBound) {
  using Clock = std::chrono::steady_clock;
  // A reply delayed 2000 ms, far past the 300 ms bound on the whole lookup.
  FakeReply silent{{final_packet(true, "OK", "m", {{"sessions", {{{"session_id", "late"}}}}})}};
  silent.delay = std::chrono::milliseconds(2000);
  FakeReply chatty{{progress_packet("s", "p", "running", "m")}};
  // A progress packet repeated every 10 ms with no final ever, which only the overall bound ends.
  chatty.repeat_first = std::chrono::milliseconds(10);
  // Each reply is queued in turn as the daemon's next reply.
  for (FakeReply reply : {silent, chatty}) {
    daemon_.add_reply(reply);
    const auto start = Clock::now();
    EXPECT_EQ(session_ids(path()), Words{});
    // Bounded, not a performance figure: an unbounded wait would hang here.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  }
}

}  // namespace
}  // namespace vorn_cli::completion_runtime
