// Cost of the monitor scheduler while it idles: 1,000 monitored policies
// with long intervals; after the first pass (which verifies every policy)
// the CPU time of the scheduler thread is taken over the idle window.
// Target: under 50 ms for 60 s of idling.
//
// --idle_seconds=N (or VORN_BENCH_IDLE_SECONDS) shortens the window for CI.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "monitor/monitor_scheduler.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using vorn_policy::monitor::MonitorScheduler;

constexpr int kPolicies = 1000;
constexpr int kIntervalSec = 86400;
int g_idle_seconds = 60;

// CPU time of every thread but the calling (main) one, from the kernel's
// per-task run time: the main thread only sleeps through the window, and its
// wake-up is not the scheduler's cost.
double OtherThreadsCpuSeconds() {
  const std::string self = std::to_string(::gettid());
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == self) continue;
    std::ifstream in(task.path() / "schedstat");
    unsigned long long run_ns = 0;
    if (in >> run_ns) total += static_cast<double>(run_ns) / 1e9;
  }
  return total;
}

void WriteText(const fs::path& p, const std::string& text, bool executable = false) {
  std::ofstream(p) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

// SQLite on tmpfs when there is one, so the first pass's 2,000 writes do not
// wait on the disk; the idle window writes nothing.
fs::path MakeWorkDir() {
  std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "";
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  std::string pattern = base + "/vorn_sched_bench_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BuildTree(const fs::path& root) {
  fs::create_directories(root / "profiles");
  fs::create_directories(root / "targets");
  for (int i = 0; i < kPolicies; ++i) {
    const std::string id = "p" + std::to_string(i);
    const fs::path dir = root / "policies" / id;
    fs::create_directories(dir);
    WriteText(dir / "policy.toml",
              "api_version = \"vorn.policy/v1\"\npolicy_id = \"" + id + "\"\nname = \"" + id +
                  "\"\ndescription = \"bench\"\nversion = \"1\"\n[capabilities]\nquery = false\nmonitor = true\n"
                  "[scripts]\npre_check = \"s.sh\"\nbackup = \"s.sh\"\napply = \"s.sh\"\nverify = \"s.sh\"\n"
                  "rollback = \"s.sh\"\n[monitor]\ndefault_interval_sec = " +
                  std::to_string(kIntervalSec) + "\n");
    WriteText(dir / "params.schema.toml", "type = \"object\"\nadditionalProperties = false\n[properties]\n");
    WriteText(dir / "s.sh", "#!/bin/sh\nexit 0\n", true);
  }
}

bool SeedStore(const fs::path& db) {
  auto opened = vorn_policy::store::Store::Open(db.string());
  if (!opened.ok()) return false;
  vorn_policy::store::Store& store = *opened;
  if (!store.InitSchema().ok()) return false;
  auto tx = store.BeginTransaction();
  if (!tx.ok()) return false;
  const std::int64_t now = vorn_policy::base::NowUnixSeconds();
  for (int i = 0; i < kPolicies; ++i) {
    vorn_policy::store::PolicyCurrentRow row;
    row.policy_id = "p" + std::to_string(i);
    row.desired_signature = "sig";
    row.desired_canonical_json = "{}";
    row.state = vorn_policy::store::PolicyState::kMonitoredCommitted;
    row.created_at = now;
    row.updated_at = now;
    if (!store.InsertPolicyCurrent(row).ok()) return false;
  }
  return tx->Commit().ok();
}

void BM_SchedulerIdle(benchmark::State& state) {
  const fs::path work = MakeWorkDir();
  ::setenv("TMPDIR", work.c_str(), 1);
  const fs::path root = work / "resources";
  const fs::path db = work / "vorn.db";
  BuildTree(root);
  if (!SeedStore(db)) {
    state.SkipWithError("cannot seed the store");
    return;
  }
  auto mutex = std::make_shared<std::mutex>();
  MonitorScheduler scheduler(root, db, mutex);
  std::uint64_t errors = 0;
  scheduler.SetErrorSinkForTesting([&](const std::string& text) {
    ++errors;
    std::fputs(text.c_str(), stderr);
  });
  const auto first_start = std::chrono::steady_clock::now();
  if (!scheduler.Start().ok()) {
    state.SkipWithError("scheduler did not start");
    return;
  }
  while (scheduler.completed_passes() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::chrono::duration<double> first_pass = std::chrono::steady_clock::now() - first_start;

  for (auto _ : state) {
    const std::uint64_t passes_before = scheduler.completed_passes();
    const double cpu_before = OtherThreadsCpuSeconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(g_idle_seconds));
    const double cpu = OtherThreadsCpuSeconds() - cpu_before;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
    state.SetIterationTime(wall.count());
    state.counters["idle_seconds"] = g_idle_seconds;
    state.counters["idle_cpu_ms"] = cpu * 1e3;
    state.counters["cpu_ms_per_60s"] = cpu * 1e3 * 60.0 / wall.count();
    state.counters["idle_passes"] = static_cast<double>(scheduler.completed_passes() - passes_before);
  }
  state.counters["policies"] = kPolicies;
  state.counters["first_pass_s"] = first_pass.count();
  state.counters["errors"] = static_cast<double>(errors);
  scheduler.Stop();
  std::error_code ec;
  fs::remove_all(work, ec);
}

BENCHMARK(BM_SchedulerIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* env = std::getenv("VORN_BENCH_IDLE_SECONDS")) g_idle_seconds = std::atoi(env);
  // Our own flag is taken out before the library sees the arguments.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--idle_seconds=", 15) == 0) {
      g_idle_seconds = std::atoi(argv[i] + 15);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (g_idle_seconds < 1) g_idle_seconds = 1;
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
