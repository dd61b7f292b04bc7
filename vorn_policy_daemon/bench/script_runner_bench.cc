// Per-run overhead of RunPolicyScript against the bare cost of starting the
// same script: posix_spawn + waitpid, measured in the same process and run.
// The figure of interest is the ratio of the two medians (target <= 1.5).

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "policy/script_run_root.h"
#include "policy/script_runner.h"

// Passed to posix_spawn so that the bare child starts with the same environment as this process.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Holds the temporary directory, the trivial script that both paths start, the per-iteration
// samples in microseconds and the runs root for RunPolicyScript's run directories; one instance
// lives for the whole process through F().
struct Fixture {
  fs::path dir;
  fs::path script;
  // bare_us and runner_us grow in step, one entry each per completed iteration, and main reads
  // them again after the benchmark has finished.
  std::vector<double> bare_us;
  std::vector<double> runner_us;
  std::optional<vorn_policy::policy::ScriptRunRoot> runs;

  Fixture() {
    const char* base = std::getenv("TMPDIR");
    // Uses TMPDIR when it is set and non-empty, otherwise /tmp; mkdtemp rewrites the XXXXXX in
    // place, so the buffer must be writable.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorn_runner_bench_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    script = dir / "run.sh";
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    ::chmod(script.c_str(), 0755);
    // Run directories go under the bench's own runs root.
    auto opened = vorn_policy::policy::ScriptRunRoot::Open(dir / "runs");
    if (!opened.ok()) std::abort();
    runs.emplace(std::move(opened).value());
  }
  ~Fixture() {
    // The runs root is released before remove_all deletes the directory it lies in.
    runs.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The function-local static is built on the first call and destroyed at exit, after main has
// printed its report from the samples.
Fixture& F() {
  static Fixture f;
  return f;
}

// Takes the vector by value because it sorts it: {3,1,2} gives 2, {4,1,3,2} gives (2+3)/2 = 2.5,
// and an empty vector gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool BareRun(const std::string& path, char** argv) {
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // Succeeds only when waitpid reaps this child and the child exited normally with status 0; a
  // child killed by a signal counts as a failure.
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RunnerRun(const Fixture& f) {
  static const std::string desired = "{\"port\":22,\"enabled\":true}";
  vorn_policy::policy::ScriptRunOptions options;
  options.resources_root = f.dir;
  auto r = vorn_policy::policy::RunPolicyScript("bench", "verify", f.dir, f.script, desired, options);
  return r.ok() && r->exit_code == 0;
}

// Each iteration runs the bare spawn and the runner back to back (in
// alternating order), so load on the machine affects both samples alike.
void BM_RunnerVersusBareSpawn(benchmark::State& state) {
  Fixture& f = F();
  std::string path = f.script.string();
  char* argv[] = {path.data(), nullptr};
  bool runner_first = false;
  for (auto _ : state) {
    // The order flips every iteration: the first iteration runs the runner first, the second runs
    // the bare spawn first, and so on.
    runner_first = !runner_first;
    double bare = 0;
    double runner = 0;
    for (int k = 0; k < 2; ++k) {
      // With runner_first true, k=0 picks the runner and k=1 the bare spawn; with runner_first
      // false, the order is reversed.
      const bool do_runner = (k == 0) == runner_first;
      auto start = std::chrono::steady_clock::now();
      bool ok = do_runner ? RunnerRun(f) : BareRun(path, argv);
      std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
      if (!ok) {
        state.SkipWithError(do_runner ? "RunPolicyScript failed" : "posix_spawn failed");
        return;
      }
      (do_runner ? runner : bare) = d.count();
    }
    // Only the runner's time becomes the iteration's manual time; the bare time goes only into the
    // samples.
    state.SetIterationTime(runner);
    f.bare_us.push_back(bare * 1e6);
    f.runner_us.push_back(runner * 1e6);
  }
  state.counters["bare_median_us"] = Median(f.bare_us);
  state.counters["runner_median_us"] = Median(f.runner_us);
  // This is a ratio of the two medians, not a median of ratios: for example, 900 us over 600 us
  // gives 1.5.
  state.counters["ratio"] = Median(f.runner_us) / Median(f.bare_us);
}

BENCHMARK(BM_RunnerVersusBareSpawn)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Builds the fixture before timing starts, so its setup is not paid inside the first iteration.
  F();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double bare = Median(F().bare_us);
  const double runner = Median(F().runner_us);
  // Printing is skipped when either median is 0, which happens when no samples were recorded.
  if (bare > 0 && runner > 0) {
    std::printf("median bare posix_spawn+waitpid: %.1f us\n", bare);
    std::printf("median RunPolicyScript:          %.1f us\n", runner);
    std::printf("overhead ratio: %.3f (target <= 1.5)\n", runner / bare);
  }
  return 0;
}
