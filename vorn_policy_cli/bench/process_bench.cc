// Whole-process wall time of the client, the way an operator (or a shell
// completing a word) pays for it:
// fork, exec, dynamic loading, the command and its exit. Each figure is
// reported with its ratio to a bare spawn of /bin/true measured in the same
// run. The daemon is the real one, in this process, on temporary paths.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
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

// A resource tree of `count` policies, each directory holding one of the
// example tree's policy.toml files under its own id; removed at exit.
const std::string& policy_tree(int count) {
  struct Tree {
    std::filesystem::path root;
    ~Tree() {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
  };
  static Tree tree;
  static std::string root;
  if (!root.empty()) return root;
  char pattern[] = "/tmp/vpc_policy_tree_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  tree.root = root = pattern;
  std::vector<std::string> examples;
  for (const auto& entry : std::filesystem::directory_iterator(VORN_EXAMPLES_DIR "/policies")) {
    std::ifstream in(entry.path() / "policy.toml");
    examples.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (examples.empty()) std::abort();
  std::sort(examples.begin(), examples.end());
  const std::regex id_line("^policy_id = .*$", std::regex::multiline);
  for (int i = 0; i < count; ++i) {
    const std::filesystem::path dir = tree.root / "policies" / ("policy-" + std::to_string(i));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "policy.toml") << std::regex_replace(examples[i % examples.size()], id_line,
                                                            "policy_id = \"policy-" + std::to_string(i) + "\"");
  }
  return root;
}

// What a shell pays at every TAB after `policy show` on a tree of 500
// policies. Each iteration also spawns /bin/true, so the ratio compares
// the two under the same load, whatever else the machine is doing.
void BM_CompletePolicyIds(benchmark::State& state) {
  ::setenv("VORN_POLICY_RESOURCE_ROOT", policy_tree(500).c_str(), 1);
  // Every policy must give its id, or the figure would time a failure.
  if (output_lines(VPC_CLI_BINARY " __complete bash 3 -- vorn_policy_cli policy show ''") != 200) std::abort();
  const std::vector<std::string> complete = {VPC_CLI_BINARY, "__complete", "bash", "3", "--", "vorn_policy_cli",
                                             "policy", "show", ""};
  double complete_seconds = 0;
  double true_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    spawn_and_wait(complete);
    const auto completed = Clock::now();
    spawn_and_wait({"/bin/true"});
    const std::chrono::duration<double> one = completed - start;
    complete_seconds += one.count();
    true_seconds += std::chrono::duration<double>(Clock::now() - completed).count();
    state.SetIterationTime(one.count());
  }
  state.counters["true_ms"] = true_seconds / state.iterations() * 1e3;
  state.counters["x_true"] = complete_seconds / true_seconds;
}
BENCHMARK(BM_CompletePolicyIds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace

BENCHMARK_MAIN();
