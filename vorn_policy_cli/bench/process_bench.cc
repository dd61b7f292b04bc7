// Whole-process wall time of the client, the way an operator (or a shell
// completing a word) pays for it:
// fork, exec, dynamic loading, the command and its exit. Each figure is
// reported with its ratio to a bare spawn of /bin/true measured in the same
// run. The daemon is the real one, in this process, on temporary paths.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon_harness.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs `argv` with its output thrown away and waits for it; aborts the run
// when the child does not exit with 0.
void spawn_and_wait(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

std::size_t output_lines(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) std::abort();
  std::size_t lines = 0;
  for (int c; (c = std::fgetc(pipe)) != EOF;) lines += c == '\n';
  ::pclose(pipe);
  return lines;
}

double mean_seconds(const std::vector<std::string>& argv, int runs) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) spawn_and_wait(argv);
  return std::chrono::duration<double>(Clock::now() - start).count() / runs;
}

double baseline_seconds() {
  static const double seconds = mean_seconds({"/bin/true"}, 200);
  return seconds;
}

vorn_policy::testing::InProcessDaemon& daemon_with_sessions(int sessions) {
  static std::unique_ptr<vorn_policy::testing::InProcessDaemon> daemon;
  static int made = 0;
  if (!daemon) {
    daemon = std::make_unique<vorn_policy::testing::InProcessDaemon>(VORN_EXAMPLES_DIR);
    ::setenv("VORN_POLICY_CORE_SOCKET_PATH", daemon->config().socket_path.c_str(), 1);
  }
  for (; made < sessions; ++made) {
    const auto answer = daemon->Request("sessions", "create", {{"target_id", "demo-host"}});
    if (answer["ok"] != true) std::abort();
  }
  return *daemon;
}

void run_process_benchmark(benchmark::State& state, const std::vector<std::string>& argv) {
  const double baseline = baseline_seconds();
  const auto start = Clock::now();
  for (auto _ : state) spawn_and_wait(argv);
  const double mean = std::chrono::duration<double>(Clock::now() - start).count() / state.iterations();
  state.counters["true_ms"] = baseline * 1e3;
  state.counters["x_true"] = mean / baseline;
}

void BM_Version(benchmark::State& state) { run_process_benchmark(state, {VPC_CLI_BINARY, "--version"}); }
BENCHMARK(BM_Version)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SessionList(benchmark::State& state) {
  daemon_with_sessions(20);
  run_process_benchmark(state, {VPC_CLI_BINARY, "session", "list", "--pager", "never"});
}
BENCHMARK(BM_SessionList)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a shell pays at every TAB after `session status`: the whole lookup
// of session ids against a daemon that has 200 of them.
void BM_CompleteSessionIds(benchmark::State& state) {
  daemon_with_sessions(200);
  // Timing a lookup that gave up would measure the time-out, not the work.
  if (output_lines(VPC_CLI_BINARY " __complete bash 3 -- vorn_policy_cli session status ''") != 200) std::abort();
  run_process_benchmark(state, {VPC_CLI_BINARY, "__complete", "bash", "3", "--", "vorn_policy_cli", "session",
                                "status", ""});
}
BENCHMARK(BM_CompleteSessionIds)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
