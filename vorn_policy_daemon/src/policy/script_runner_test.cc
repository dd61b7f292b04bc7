/*
 * Tests RunPolicyScript and its helpers by running real shell scripts and reading back what they
 * print about their own directory, environment, signal state, descriptors and process group. Each
 * test's fixture gets a private temporary tree, its own ScriptRunRoot and a TMPDIR pointing into
 * that tree, so later checks can prove that a run leaves nothing behind. Run() wraps
 * RunPolicyScript and asserts after every call that the runs root again holds only its lock. Most
 * tests loop over a table of cases, each wrapped in SCOPED_TRACE. The ScriptRunnerPieces tests
 * call the small helpers directly, without the fixture.
 */
#include "policy/script_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/script_run_root.h"
#include "test_support.h"

namespace vorn_policy::policy {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteScript;

// Snapshot of this process's open descriptors. The descriptor opendir itself holds is skipped, so
// two snapshots taken with nothing leaked compare equal. When /proc cannot be read the set is
// empty, and comparisons then pass trivially.
std::set<std::string> OpenFds() {
  std::set<std::string> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    fds.insert(name);
  }
  ::closedir(d);
  return fds;
}

// std::getline drops the empty piece after a final newline, so "a\nb\n" gives two entries, not
// three.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Restores one environment variable of the test process on scope exit.
class ScopedEnv {
 public:
  // The old value is read before anything is changed; a nullptr value means the variable is unset
  // for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Every test gets a runs root of its own, so that what is left in it can be
// inspected, and a shared temporary directory of its own, which runs never
// use.
class ScriptRunnerTest : public ::testing::Test {
 protected:
  // dir_ is declared before tmpdir_env_, so it is constructed first and dir_.path() is already
  // valid in this initializer.
  ScriptRunnerTest() : tmpdir_env_("TMPDIR", (dir_.path() / "tmp").c_str()) {
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(policy_dir());
    // A failed Open is only recorded with EXPECT. runs_ then stays empty and runs_root() returns
    // an empty path.
    base::Result<ScriptRunRoot> opened = ScriptRunRoot::Open(dir_.path() / "runs");
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    if (opened.ok()) runs_.emplace(std::move(opened).value());
  }

  fs::path policy_dir() const { return dir_.path() / "policies" / "p1"; }
  // For the empty path, directory_iterator fails into `ec` and yields nothing, so RunsRootEmpty
  // reports true.
  fs::path runs_root() const { return runs_ ? runs_->dir() : fs::path(); }

  // The options every caller passes: the tree the scripts belong to.
  ScriptRunOptions Options() const {
    ScriptRunOptions options;
    options.resources_root = dir_.path();
    return options;
  }

  fs::path Script(const std::string& body, const std::string& name = "run.sh") {
    fs::path p = policy_dir() / name;
    WriteScript(p, body);
    return p;
  }

  // resources_root is always overwritten, so tests can pass default-constructed options. The
  // policy id is always "p1" and the action "pre_check". A failed run yields a default result, so
  // the remaining expectations still execute.
  ScriptRunResult Run(const fs::path& script, ScriptRunOptions options = {},
                      const std::string& desired = "{\"a\":1}") {
    options.resources_root = dir_.path();
    auto r = RunPolicyScript("p1", "pre_check", policy_dir(), script, desired, options);
    EXPECT_TRUE(r.ok()) << r.status().code() << ": " << r.status().message();
    EXPECT_TRUE(RunsRootEmpty());
    return r.ok() ? *r : ScriptRunResult{};
  }

  // Only the "lock" entry may remain; any other entry is a run directory that was not cleaned up.
  // An iteration error counts as empty.
  bool RunsRootEmpty() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runs_root(), ec)) {
      if (entry.path().filename() != "lock") return false;
    }
    return true;
  }

  TempDir dir_;
  ScopedEnv tmpdir_env_;
  std::optional<ScriptRunRoot> runs_;
};

TEST_F(ScriptRunnerTest, ScriptSeesProtocolDirectoryFilesAndArguments) {
  // Command substitution strips trailing newlines, so the appended "x" is what shows whether
  // desired.json and backup.json end in a newline.
  fs::path script = Script(
      "echo \"cwd=$(pwd -P)\"\n"
      "echo \"argv0=$0 argc=$#\"\n"
      "echo \"run=$VORN_RUN_DIR\"\n"
      "echo \"action=$VORN_ACTION policy=$VORN_POLICY_ID\"\n"
      "echo \"desired=$VORN_DESIRED_JSON_PATH\"\n"
      "echo \"backup=$VORN_BACKUP_JSON_PATH\"\n"
      "echo \"out=$VORN_BACKUP_OUT_PATH\"\n"
      "stat -c 'mode=%a' \"$VORN_RUN_DIR\"\n"
      "printf 'D[%s]' \"$(cat \"$VORN_DESIRED_JSON_PATH\"; echo x)\"\n"
      "printf 'B[%s]\\n' \"$(cat \"$VORN_BACKUP_JSON_PATH\"; echo x)\"\n"
      "printf '{ \"z\": 1,\\n \"a\": [ 1, 2 ] }' > \"$VORN_BACKUP_OUT_PATH\"\n");
  ScriptRunOptions options = Options();
  options.backup_json = "{\"old\":true}";
  options.output_env_var = "VORN_BACKUP_OUT_PATH";
  options.output_file_name = "backup.json.out";
  // This run uses the "backup" action, a backup_json text and an output variable, so every
  // protocol file and variable is present.
  auto r = RunPolicyScript("p1", "backup", policy_dir(), script, "{\"a\":1}", options);
  ASSERT_TRUE(r.ok()) << r.status().message();
  const ScriptRunResult& res = *r;
  EXPECT_EQ(res.exit_code, 0);
  std::vector<std::string> lines = Lines(res.stdout_text);
  // Nine lines: seven from echo, one from stat, and one shared by the D and B printfs, because
  // only the B printf ends in a newline. Writing the output file prints nothing.
  ASSERT_EQ(lines.size(), 9u) << res.stdout_text;
  EXPECT_EQ(lines[0], "cwd=" + fs::canonical(policy_dir()).string());
  EXPECT_EQ(lines[1], "argv0=" + script.string() + " argc=0");
  // substr(4) strips the "run=" prefix.
  const std::string run_dir = lines[2].substr(4);
  EXPECT_EQ(fs::path(run_dir).parent_path(), runs_root());
  // The run directory's name is four prefix characters followed by 32 characters. Searching for a
  // non-hex character from index 4 proves the suffix is hex only.
  EXPECT_EQ(fs::path(run_dir).filename().string().size(), 4u + 32u);
  EXPECT_EQ(fs::path(run_dir).filename().string().find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(lines[3], "action=backup policy=p1");
  EXPECT_EQ(lines[4], "desired=" + run_dir + "/desired.json");
  EXPECT_EQ(lines[5], "backup=" + run_dir + "/backup.json");
  EXPECT_EQ(lines[6], "out=" + run_dir + "/backup.json.out");
  EXPECT_EQ(lines[7], "mode=700");
  // The inputs hold the texts exactly as passed, with no newline added.
  EXPECT_EQ(lines[8], "D[{\"a\":1}x]B[{\"old\":true}x]");
  // The script wrote spaced JSON with "z" before "a". The result is compact, and the key order is
  // kept.
  EXPECT_EQ(res.output_json, std::optional<std::string>("{\"z\":1,\"a\":[1,2]}"));
  EXPECT_FALSE(res.output_json_error.has_value());
  EXPECT_FALSE(res.timed_out);
  EXPECT_TRUE(RunsRootEmpty());
  struct stat st {};
  // lstat, so a runs root that is a symlink reports the link's own mode and not its target's.
  ASSERT_EQ(::lstat(runs_root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Nothing of the run reached the shared temporary directory.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
}

// The environment is handed to execve as built: env(1) run directly as the
// "script" prints it in the order the script receives it.
TEST_F(ScriptRunnerTest, EnvironmentOrderReplacesInPlaceAppendsInProtocolOrderAndDropsStaleVariables) {
  // These set stale protocol values in the test process's own environment, which the child
  // environment starts from.
  ScopedEnv action("VORN_ACTION", "stale-action");
  ScopedEnv stale_query("VORN_QUERY_OUT_PATH", "/stale/query.json");
  ScopedEnv stale_backup("VORN_BACKUP_JSON_PATH", "/stale/backup.json");
  ScopedEnv client("VORN_POLICY_CORE_SOCKET_PATH", "/kept");
  // A copy inside the tree: a script must not lead out of it.
  fs::path env_bin = policy_dir() / "env";
  // env is copied into the policy tree rather than run from /usr/bin, because a script that
  // resolves outside resources_root is refused.
  fs::copy_file(fs::exists("/usr/bin/env") ? fs::path("/usr/bin/env") : fs::path("/bin/env"), env_bin);
  ScriptRunOptions options;
  options.output_env_var = "VORN_BACKUP_OUT_PATH";
  ScriptRunResult res = Run(env_bin, options);
  ASSERT_EQ(res.exit_code, 0) << res.stderr_text;
  std::vector<std::string> names;
  // A variable's name is the text up to its first '='.
  for (const std::string& line : Lines(res.stdout_text)) names.push_back(line.substr(0, line.find('=')));
  // Index of a name in the child's environment order, or -1 when the name is absent.
  auto pos = [&](const std::string& n) {
    auto it = std::find(names.begin(), names.end(), n);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
  };
  const int n = static_cast<int>(names.size());
  ASSERT_GE(n, 4);
  // With no backup_json set, these are the protocol variables appended at the end, in order.
  // VORN_ACTION is not among them because it already stood earlier and was replaced there.
  EXPECT_EQ(names[n - 4], "VORN_RUN_DIR");
  EXPECT_EQ(names[n - 3], "VORN_DESIRED_JSON_PATH");
  EXPECT_EQ(names[n - 2], "VORN_POLICY_ID");
  EXPECT_EQ(names[n - 1], "VORN_BACKUP_OUT_PATH");
  // Already present: replaced where it stood, once.
  EXPECT_GE(pos("VORN_ACTION"), 0);
  EXPECT_LT(pos("VORN_ACTION"), n - 4);
  EXPECT_EQ(std::count(names.begin(), names.end(), "VORN_ACTION"), 1);
  EXPECT_NE(res.stdout_text.find("VORN_ACTION=pre_check\n"), std::string::npos);
  // Protocol variables this run does not set never leak from the daemon.
  EXPECT_EQ(pos("VORN_QUERY_OUT_PATH"), -1);
  EXPECT_EQ(pos("VORN_BACKUP_JSON_PATH"), -1);
  EXPECT_GE(pos("VORN_POLICY_CORE_SOCKET_PATH"), 0);
  EXPECT_GE(pos("TMPDIR"), 0);
}

// The test process takes on a leaked descriptor, two ignored signals and a blocked signal. The
// child must show none of them.
TEST_F(ScriptRunnerTest, ChildStartsCleanOwnGroupDefaultSignalsOnlyStandardDescriptors) {
  // Descriptors and signal state of the daemon that must not reach scripts.
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // Ignored signals outlive an exec; one of the classic signals and one of
  // the real-time ones, which the kernel reports beyond the first 32 bits.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_rt {};
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGRTMIN + 3, &ign, &old_rt);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // The shell reads its own status with a builtin: a forked reader could see
  // the mask the C library blocks for the moment of every fork.
  fs::path script = Script(
      "while read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; esac; done < /proc/$$/status\n"
      "echo \"pgrp=$(cut -d' ' -f5 /proc/$$/stat) pid=$$\"\n"
      "cd /proc/$$/fd && for f in *; do printf '%s ' \"$f\"; readlink \"$f\" || echo gone; done\n");
  // The signal state is restored before any assertion runs, so a failing ASSERT cannot leave it
  // changed for later tests.
  ScriptRunResult res = Run(script);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGRTMIN + 3, &old_rt, nullptr);
  ::close(leaked);

  ASSERT_EQ(res.exit_code, 0) << res.stderr_text;
  std::vector<std::string> lines = Lines(res.stdout_text);
  ASSERT_GE(lines.size(), 3u);
  // Sixteen hex zeros cover 64 signals, so the real-time signal that was ignored is checked as
  // well.
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  EXPECT_EQ(lines[1], "SigIgn:\t0000000000000000");
  std::string pg = lines[2];
  // Takes the pgrp value out of "pgrp=N pid=M". The line must equal "pgrp=N pid=N", which means
  // the script leads its own process group.
  std::string pgrp = pg.substr(5, pg.find(' ') - 5);
  EXPECT_EQ("pgrp=" + pgrp + " pid=" + pgrp, pg);
  std::set<std::string> seen;
  // The entries after the first three lines are the script's descriptors. Besides 0 to 2, the only
  // one tolerated is the script file the shell is reading.
  for (std::size_t i = 3; i < lines.size(); ++i) {
    std::string fd = lines[i].substr(0, lines[i].find(' '));
    std::string target = lines[i].substr(lines[i].find(' ') + 1);
    if (fd == "0" || fd == "1" || fd == "2") {
      seen.insert(fd);
    } else if (target == "gone") {
      // the directory the shell's glob had open while listing it
    } else {
      EXPECT_EQ(target, script.string()) << "descriptor " << fd << " reached the script";
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2"}));
}

// 65536 is the default capture limit. Exactly that many bytes is not truncated, and one more is.
// The sleep and exit 5 after the output show that the run still waits for the script's own exit
// after truncating.
TEST_F(ScriptRunnerTest, CaptureLimitsKeepFirstBytesAndStillWaitForTheScript) {
  struct Case {
    const char* stream;
    int bytes;
    bool truncated;
  };
  for (const Case& c : {Case{"out", 65536, false}, Case{"out", 65537, true}, Case{"out", 300000, true},
                        Case{"err", 65536, false}, Case{"err", 65537, true}}) {
    SCOPED_TRACE(std::string(c.stream) + " " + std::to_string(c.bytes));
    std::string redirect = std::string(c.stream) == "err" ? " >&2" : "";
    fs::path script = Script("head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' x" + redirect +
                             "\nsleep 0.1\nexit 5\n");
    ScriptRunResult res = Run(script);
    EXPECT_EQ(res.exit_code, 5);
    const std::string& text = std::string(c.stream) == "err" ? res.stderr_text : res.stdout_text;
    bool truncated = std::string(c.stream) == "err" ? res.stderr_truncated : res.stdout_truncated;
    // The expected text is min(limit, bytes) copies of 'x'. For 300000 bytes that is 65536.
    EXPECT_EQ(text, std::string(65536u < static_cast<unsigned>(c.bytes) ? 65536u : c.bytes, 'x'));
    EXPECT_EQ(truncated, c.truncated);
  }
}

// A death by signal is reported as 128 plus the signal: SIGKILL (9) gives 137 and SIGTERM (15)
// gives 143. It is not a timeout, and it produces no output fields.
TEST_F(ScriptRunnerTest, ExitCodesAndChildFailureLines) {
  struct Case {
    std::string name;
    fs::path script;
    int exit_code;
    std::string stderr_text;
  };
  std::vector<Case> cases = {
      {"exit 0", Script("exit 0\n", "ok.sh"), 0, ""},
      {"exit 3", Script("echo oops >&2; exit 3\n", "three.sh"), 3, "oops\n"},
      {"exit 255", Script("exit 255\n", "max.sh"), 255, ""},
      {"SIGKILL", Script("kill -9 $$\n", "kill9.sh"), 137, ""},
      {"SIGTERM", Script("kill -TERM $$\n", "term.sh"), 143, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptRunResult res = Run(c.script);
    EXPECT_EQ(res.exit_code, c.exit_code);
    EXPECT_EQ(res.stderr_text, c.stderr_text);
    EXPECT_FALSE(res.timed_out);
    EXPECT_FALSE(res.output_json.has_value());
    EXPECT_FALSE(res.output_json_error.has_value());
  }
}

// Each refusal is checked twice: with no judged_script, and with judged_script naming a different
// file. Neither may skip the check. The marker proves the script never ran, and no run directory
// may remain.
TEST_F(ScriptRunnerTest, ScriptThatMayNotRunAsRootIsRefusedWithItsReason) {
  const fs::path marker = dir_.path() / "ran";
  const std::string body = "touch " + marker.string() + "\n";
  const fs::path outside = fs::canonical("/bin/true");
  struct Case {
    std::string name;
    std::function<fs::path()> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not executable",
       [&] {
         // 0644 leaves the file with no execute bit at all.
         fs::path p = Script(body, "plain.sh");
         ::chmod(p.c_str(), 0644);
         return p;
       },
       "not executable: " + (policy_dir() / "plain.sh").string()},
      {"missing", [&] { return policy_dir() / "missing.sh"; },
       "no such file: " + (policy_dir() / "missing.sh").string()},
      {"writable by others",
       [&] {
         fs::path p = Script(body, "open.sh");
         ::chmod(p.c_str(), 0777);
         return p;
       },
       "writable by group or others: " + (policy_dir() / "open.sh").string()},
      {"link out of the tree",
       [&] {
         // The link lies inside the tree, but the reason names the resolved target outside it.
         fs::create_symlink(outside, policy_dir() / "out.sh");
         return policy_dir() / "out.sh";
       },
       "resolves outside the resource root: " + outside.string()},
  };
  // A caller's judgment of another script spares this one nothing.
  ScriptRunOptions judged_elsewhere = Options();
  judged_elsewhere.judged_script = policy_dir() / "other.sh";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path script = c.arrange();
    for (const ScriptRunOptions& options : {Options(), judged_elsewhere}) {
      auto r = RunPolicyScript("p1", "apply", policy_dir(), script, "{}", options);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().code(), codes::kScriptRefused);
      EXPECT_EQ(r.status().message(), "script refused: " + c.reason);
      EXPECT_FALSE(fs::exists(marker));
      EXPECT_TRUE(RunsRootEmpty());
    }
  }
}

// A chdir failure in the child happens before exec. It ends the child with 127 and one stderr
// line, yet the result is still ok because the process did run.
TEST_F(ScriptRunnerTest, MissingWorkingDirectoryAndBadOutputVariableEndTheChildWith127) {
  fs::path script = Script("echo ran\n");
  fs::path gone = dir_.path() / "gone";
  auto r = RunPolicyScript("p1", "apply", gone, script, "{}", Options());
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->exit_code, 127);
  EXPECT_EQ(r->stderr_text, "chdir(" + gone.string() + ") failed: No such file or directory\n");
  EXPECT_EQ(r->stdout_text, "");

  ScriptRunOptions options;
  // A name containing '=' is rejected by setenv, so the child again exits 127 before exec.
  options.output_env_var = "BAD=NAME";
  ScriptRunResult res = Run(script, options);
  EXPECT_EQ(res.exit_code, 127);
  EXPECT_EQ(res.stderr_text, "setenv(BAD=NAME) failed\n");
  EXPECT_EQ(res.stdout_text, "");
  EXPECT_FALSE(res.output_json_error.has_value());
  EXPECT_TRUE(RunsRootEmpty());
}

TEST_F(ScriptRunnerTest, OutputFileIsJudgedOnlyAfterExitZero) {
  // Two quotes plus 4194302 letters gives exactly 4194304 bytes, the default max_output_bytes. The
  // second file is one byte longer.
  const std::string exact = "\"" + std::string(4194304 - 2, 'a') + "\"";
  const std::string over = "\"" + std::string(4194305 - 2, 'a') + "\"";
  WriteFile(dir_.path() / "exact.json", exact);
  WriteFile(dir_.path() / "over.json", over);
  WriteFile(dir_.path() / "elsewhere.json", "{\"x\":1}");
  const std::string out = "\"$VORN_QUERY_OUT_PATH\"";
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> json;
    std::optional<std::string> error;
    bool error_is_prefix = false;
  };
  // After exit 0, a missing, oversized, malformed or non-regular file is reported in
  // output_json_error, prefixed with its status code. After a non-zero exit or a signal the file
  // is not read at all, so both fields stay empty.
  std::vector<Case> cases = {
      {"spaced object", "printf '{\\n  \"b\" : \"x y\",\\n  \"a\" : [1, 2.5, null] }\\n' > " + out + "\n",
       "{\"b\":\"x y\",\"a\":[1,2.5,null]}", std::nullopt},
      {"missing", "exit 0\n", std::nullopt, "missing output json file"},
      {"exit 3 with file", "echo '{}' > " + out + "\nexit 3\n", std::nullopt, std::nullopt},
      {"SIGKILL with file", "echo '{}' > " + out + "\nkill -9 $$\n", std::nullopt, std::nullopt},
      {"exactly at limit", "cp " + (dir_.path() / "exact.json").string() + " " + out + "\n", exact, std::nullopt},
      {"one byte over", "cp " + (dir_.path() / "over.json").string() + " " + out + "\n", std::nullopt,
       "OUTPUT_TOO_LARGE: output file too large"},
      {"not json", "echo 'not json' > " + out + "\n", std::nullopt, "invalid json: ", true},
      {"trailing comma", "echo '[1,]' > " + out + "\n", std::nullopt, "invalid json: ", true},
      {"symlink not followed", "ln -s " + (dir_.path() / "elsewhere.json").string() + " " + out + "\n",
       std::nullopt, "IO_ERROR: failed to open output file"},
      {"fifo never blocks", "mkfifo " + out + "\n", std::nullopt, "IO_ERROR: output file is not a regular file"},
      {"directory", "mkdir " + out + "\n", std::nullopt, "IO_ERROR: output file is not a regular file"},
  };
  ScriptRunOptions options;
  options.output_env_var = "VORN_QUERY_OUT_PATH";
  options.output_file_name = "query.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptRunResult res = Run(Script(c.body), options);
    EXPECT_EQ(res.output_json, c.json);
    if (c.error_is_prefix) {
      ASSERT_TRUE(res.output_json_error.has_value());
      EXPECT_EQ(res.output_json_error->rfind(*c.error, 0), 0u) << *res.output_json_error;
      EXPECT_GT(res.output_json_error->size(), c.error->size());
    } else {
      EXPECT_EQ(res.output_json_error, c.error);
    }
  }
}

// Covers four kinds of run: ok, failing with output and backup, refused, and one whose chdir
// fails.
TEST_F(ScriptRunnerTest, NoDescriptorRunDirectoryOrZombieIsLeftBehind) {
  fs::path ok = Script("echo hi; echo there >&2\n", "ok.sh");
  fs::path fail = Script("exit 9\n", "fail.sh");
  ScriptRunOptions with_output;
  with_output.output_env_var = "VORN_QUERY_OUT_PATH";
  with_output.backup_json = "{}";
  Run(ok);  // first run creates the runs root and the errno table
  // Taken after the first run, so anything created lazily on first use is already in the snapshot.
  std::set<std::string> before = OpenFds();
  Run(ok);
  Run(fail, with_output);
  EXPECT_FALSE(RunPolicyScript("p1", "apply", policy_dir(), policy_dir() / "missing.sh", "{}", Options()).ok());
  auto failed = RunPolicyScript("p1", "apply", dir_.path() / "gone", ok, "{}", Options());
  EXPECT_TRUE(failed.ok());
  EXPECT_EQ(OpenFds(), before);
  EXPECT_TRUE(RunsRootEmpty());
  errno = 0;
  // waitpid(-1, WNOHANG) failing with ECHILD means this process has no children left, not even
  // zombies.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Run directories are removed while the next script runs, so what waits
// for removal never grows past the last run's.
TEST_F(ScriptRunnerTest, FinishedRunDirectoriesDoNotPileUp) {
  fs::path ok = Script("exit 0\n", "ok.sh");
  // From the runs root name "daemon-<suffix>", the test builds the sibling "retired-<suffix>"
  // where finished run directories wait for removal.
  const std::string suffix = runs_root().filename().string().substr(std::string("daemon-").size());
  const fs::path holder = runs_root().parent_path() / ("retired-" + suffix);
  for (int i = 0; i < 3; ++i) Run(ok);
  std::size_t waiting = 0;
  for (const auto& entry : fs::directory_iterator(holder)) {
    (void)entry;
    ++waiting;
  }
  // After three runs, at most one directory may still be waiting.
  EXPECT_LE(waiting, 1u);
}

TEST_F(ScriptRunnerTest, DeadlineEndsTheProcessGroup) {
  fs::path marker = dir_.path() / "bg.pid";
  struct Case {
    std::string name;
    std::string body;
    int exit_code;
  };
  std::vector<Case> cases = {
      {"sleep ended by SIGTERM", "echo started\nsleep 30 &\necho $! > " + marker.string() + "\nsleep 30\n", 143},
      {"SIGTERM ignored: SIGKILL after the grace",
       "trap '' TERM\necho started\nsleep 30 &\necho $! > " + marker.string() + "\nsleep 30\n", 137},
      {"SIGTERM caught, exit 0: still a timed-out run",
       "trap 'exit 0' TERM\necho started\nsleep 30 &\necho $! > " + marker.string() + "\nwait\n", 143},
  };
  ScriptRunOptions options;
  // With a 300 ms deadline and a 200 ms grace, each case ends well inside one second.
  options.timeout = std::chrono::milliseconds(300);
  options.kill_grace = std::chrono::milliseconds(200);
  options.output_env_var = "VORN_QUERY_OUT_PATH";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(marker, ec);
    ScriptRunResult res = Run(Script(c.body), options);
    EXPECT_TRUE(res.timed_out);
    // The exit code reflects the signal that ended the group, not the script's own status. That is
    // why the case that traps TERM and exits 0 still expects 143.
    EXPECT_EQ(res.exit_code, c.exit_code);
    EXPECT_EQ(res.stdout_text, "started\n");
    // output_env_var is set, yet a timed-out run reads no output file and reports no error about
    // it.
    EXPECT_FALSE(res.output_json.has_value());
    EXPECT_FALSE(res.output_json_error.has_value());
    EXPECT_EQ(FormatScriptSummary(res), "exit=" + std::to_string(c.exit_code) +
                                            " stdout_len=8 stderr_len=0 stdout_truncated=false "
                                            "stderr_truncated=false timed_out=true");
    // The background child was in the group and is gone as well.
    std::string bg = ReadFile(marker);
    ASSERT_FALSE(bg.empty());
    pid_t bg_pid = static_cast<pid_t>(std::stol(bg));
    bool gone = false;
    // Polls for up to 200 × 10 ms = 2 s. A zombie counts as gone because nothing here reaps the
    // background sleep.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::kill(bg_pid, 0) != 0 || ReadFile("/proc/" + std::to_string(bg_pid) + "/stat").find(") Z") !=
                                           std::string::npos;
      if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone);
  }
}

// Whether every pid listed in `file` (one per line) is gone: not there, or
// a zombie waiting for its new parent.
bool AllGone(const fs::path& file) {
  std::istringstream in(ReadFile(file));
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    any = true;
    const pid_t pid = static_cast<pid_t>(std::stol(line));
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0 ||
             ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
      if (!gone) ::usleep(10000);
    }
    if (!gone) return false;
  }
  // False when the file is missing or has no pids, so a case whose background processes never
  // started fails rather than passing.
  return any;
}

TEST_F(ScriptRunnerTest, WhatAScriptLeavesInItsGroupEndsWithIt) {
  const fs::path pids = dir_.path() / "bg.pids";
  struct Case {
    std::string name;
    std::string body;
    std::string stdout_text;
  };
  const std::vector<Case> cases = {
      // The writer would print a second later; the run does not wait for it.
      {"a background writer holding the pipe",
       "(sleep 1; echo late) &\necho $! >> " + pids.string() + "\necho early\nexit 0\n", "early\n"},
      {"a hundred sleeps",
       "i=0\nwhile [ $i -lt 100 ]; do sleep 30 </dev/null >/dev/null 2>&1 & echo $! >> " + pids.string() +
           "; i=$((i+1)); done\necho forked\n",
       "forked\n"},
  };
  ScriptRunOptions options;
  // A background process left in the group is killed with it, so "late" never reaches stdout and
  // the run does not wait for the writer.
  options.drain_timeout = std::chrono::seconds(30);  // never reached
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(pids, ec);
    ScriptRunResult res = Run(Script(c.body), options);
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.stdout_text, c.stdout_text);
    EXPECT_TRUE(AllGone(pids));
  }
}

// setsid moves the sleep out of the script's group, so group ending cannot reach it. It still
// holds stdout, so only the 200 ms drain limit lets the run finish.
TEST_F(ScriptRunnerTest, PipesHeldByProcessesThatLeftTheGroupAreClosedAfterTheDrainLimit) {
  fs::path marker = dir_.path() / "bg.pid";
  ScriptRunOptions options;
  options.drain_timeout = std::chrono::milliseconds(200);
  ScriptRunResult res =
      Run(Script("setsid sleep 30 &\necho $! > " + marker.string() + "\necho done\nexit 4\n"), options);
  pid_t bg_pid = static_cast<pid_t>(std::stol(ReadFile(marker)));
  ::kill(bg_pid, SIGKILL);
  EXPECT_EQ(res.exit_code, 4);
  EXPECT_EQ(res.stdout_text, "done\n");
  // The drain limit is not the deadline: the run is not marked timed out, and the summary has no
  // timed_out field.
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(FormatScriptSummary(res),
            "exit=4 stdout_len=5 stderr_len=0 stdout_truncated=false stderr_truncated=false");
}

TEST_F(ScriptRunnerTest, SquattedSharedTemporaryDirectoryChangesNothing) {
  // A name prepared in the shared temporary directory. Whatever is placed there must neither break
  // a run nor receive its files.
  const fs::path squatted = dir_.path() / "tmp" / "vorn_policy_daemon-runs";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"a link", [&] { fs::create_directory_symlink(elsewhere, squatted); }},
      {"a directory anybody may write", [&] {
         fs::create_directory(squatted);
         ::chmod(squatted.c_str(), 0777);
       }},
      {"a directory of another user", [&] {
         // The chown result is ignored; the change of owner takes effect only when the test runs
         // with enough privilege.
         fs::create_directory(squatted);
         (void)::chown(squatted.c_str(), 65534, 65534);
       }},
  };
  const fs::path script = Script("echo ran\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(squatted, ec);
    c.prepare();
    EXPECT_EQ(Run(script).stdout_text, "ran\n");
    // Nothing reached the directory the link points to.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove_all(squatted, ec);
  }
}

TEST(ScriptRunnerPieces, FormatScriptSummaryWritesFlagsAndTimeoutOnlyWhenTimedOut) {
  ScriptRunResult r;
  r.exit_code = 3;
  r.stdout_text = "abc";
  r.stderr_text = std::string(10, 'e');
  r.stderr_truncated = true;
  // The timed_out field is written only when true, so it is absent from this first summary.
  EXPECT_EQ(FormatScriptSummary(r), "exit=3 stdout_len=3 stderr_len=10 stdout_truncated=false stderr_truncated=true");
  r.timed_out = true;
  r.exit_code = 143;
  EXPECT_EQ(FormatScriptSummary(r),
            "exit=143 stdout_len=3 stderr_len=10 stdout_truncated=false stderr_truncated=true timed_out=true");
}

TEST(ScriptRunnerPieces, ChildProcessGuardSignalsOnlyRealChildren) {
  // pid 0 or -1 would hit this process's group or every process: the test
  // process surviving is the assertion.
  for (pid_t bogus : {0, -1}) {
    ChildProcessGuard guard;
    guard.Arm(bogus);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child waits in pause() until a signal ends it, so only the guard can make it exit.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  {
    ChildProcessGuard guard;
    guard.Arm(child);
  }
  // Killed and reaped by the guard.
  errno = 0;
  // ECHILD shows the guard both killed and reaped the child; a zombie would still be reported.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ScriptRunnerPieces, DrainPipeKeepsLimitReadsEverythingAndReportsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(SetNonBlocking(fds[0]).ok());
  std::string text;
  bool truncated = false;
  bool at_end = false;
  ASSERT_EQ(::write(fds[1], "abcdefgh", 8), 8);
  // Eight bytes with a limit of 5: "abcde" is kept and the rest is read and dropped. at_end stays
  // false because the write end is still open.
  DrainPipe(fds[0], text, truncated, 5, at_end);
  EXPECT_EQ(text, "abcde");
  EXPECT_TRUE(truncated);
  EXPECT_FALSE(at_end);  // nothing more for now, the writer is still open
  ::close(fds[1]);
  // With the writer closed, the next drain reads end of file and sets at_end.
  DrainPipe(fds[0], text, truncated, 5, at_end);
  EXPECT_TRUE(at_end);
  ::close(fds[0]);
}

TEST(ScriptRunnerPieces, WriteFileBytesAndReadFileLimited) {
  TempDir dir;
  fs::path p = dir / "f.bin";
  // The bytes include a NUL, so the write must not stop at the first zero byte.
  std::string bytes("a\0b\n", 4);
  ASSERT_TRUE(WriteFileBytes(p, bytes).ok());
  EXPECT_EQ(ReadFile(p), bytes);
  ASSERT_TRUE(WriteFileBytes(p, "x").ok());  // truncates
  // A one-byte file with limit 1 fits; with limit 0 it is refused as too large.
  auto r = ReadFileLimited(p, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "x");
  auto big = ReadFileLimited(p, 0);
  EXPECT_EQ(big.status().code(), "OUTPUT_TOO_LARGE");
  EXPECT_EQ(big.status().message(), "output file too large");
  auto missing = ReadFileLimited(dir / "none", 10);
  EXPECT_EQ(missing.status().code(), "IO_ERROR");
  // A missing parent directory makes the open fail, and the message is the system's error text.
  base::Status s = WriteFileBytes(dir / "no" / "dir" / "f", "x");
  EXPECT_EQ(s.code(), "IO_ERROR");
  EXPECT_EQ(s.message(), "No such file or directory");
}

}  // namespace
}  // namespace vorn_policy::policy
