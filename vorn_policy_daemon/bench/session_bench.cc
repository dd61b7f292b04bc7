// One session over a generated target of 100 policies whose scripts all
// exit 0, driven through creation, the six stages, rollback and close, for
// several rounds (21; VORN_BENCH_ROUNDS changes that). Each stage is
// bracketed by a bare loop that starts the same 100 scripts with
// posix_spawn + waitpid, so stage and baseline see the same load; the table
// printed at the end gives per stage the min / median / max over the rounds
// of its milliseconds per policy and of its ratio to that loop, its syncs
// per policy (every sync of any database file, counted by a VFS under the
// store, and in brackets those of the write-ahead log alone; the others are
// checkpoints), and the target it is held against.
//
// The counters add the share of each stage's time spent inside SQLite
// statements, and the CPU time of the stage's own thread per policy
// (`<stage>_cpu_ms_per_policy`, against `spawn_cpu_ms_per_script` of the
// loop), which the disk and the other processes on the host disturb far
// less than wall time. `durable_commit_ms` is what one synced commit of one
// small row costs on the same disk, and `floor_vs_spawn` the best ratio a
// stage that synced every step could reach: one script start plus one such
// commit per policy, over the script start alone. `step_commit_ms` is the
// synced commit of what a step writes (the session's cursor, the policy's
// state and the step's event, seven pages), and `step_floor_vs_spawn` the
// floor with it.

#include <linux/magic.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "service/progress.h"
#include "policy/script_run_root.h"
#include "sessions/session_close.h"
#include "sessions/session_create.h"
#include "sessions/session_rollback.h"
#include "sessions/session_stages.h"
#include "store/store.h"
#include "sync_counting_vfs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vorn_policy::service::ProgressEmitter;
using vorn_policy::service::ProgressList;
using vorn_policy::service::ProgressRecord;

constexpr int kPolicies = 100;

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Tree {
  fs::path dir;
  fs::path root;
  std::vector<fs::path> scripts;
  std::optional<vorn_policy::policy::ScriptRunRoot> runs;

  Tree() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorn_session_bench_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    root = dir / "resources";
    std::string profile =
        "api_version = \"vorn.profile/v1\"\nprofile_id = \"bulk\"\nname = \"\"\ndescription = \"\"\n";
    for (int i = 0; i < kPolicies; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "p%03d", i);
      const fs::path pdir = root / "policies" / id;
      WriteText(pdir / "policy.toml", std::string("api_version = \"vorn.policy/v1\"\npolicy_id = \"") + id +
                                          "\"\nname = \"b\"\ndescription = \"b\"\nversion = \"1\"\n"
                                          "[capabilities]\nquery = false\nmonitor = true\n"
                                          "[scripts]\npre_check = \"run.sh\"\nbackup = \"run.sh\"\n"
                                          "apply = \"run.sh\"\nverify = \"run.sh\"\nrollback = \"run.sh\"\n");
      WriteText(pdir / "params.schema.toml",
                "type = \"object\"\nadditionalProperties = false\n[properties.level]\ntype = \"integer\"\n"
                "default = 1\n");
      WriteText(pdir / "run.sh",
                "#!/bin/sh\nif [ -n \"$VORN_BACKUP_OUT_PATH\" ]; then printf '{}' > \"$VORN_BACKUP_OUT_PATH\"; fi\n"
                "exit 0\n");
      ::chmod((pdir / "run.sh").c_str(), 0755);
      scripts.push_back(pdir / "run.sh");
      profile += std::string("[[policies]]\npolicy_id = \"") + id + "\"\n";
    }
    WriteText(root / "profiles" / "bulk.toml", profile);
    WriteText(root / "targets" / "bulk.toml",
              "api_version = \"vorn.target/v1\"\ntarget_id = \"bulk\"\nname = \"\"\ndescription = \"\"\n"
              "profiles = [\"bulk\"]\n");
    // Run directories go under the bench's own runs root, as the daemon's
    // go under its own. VORN_BENCH_RUNS_ROOT puts that root elsewhere, for
    // example on a tmpfs as /run is on most hosts, while the database stays
    // on the disk under test.
    const char* runs_root = std::getenv("VORN_BENCH_RUNS_ROOT");
    auto opened =
        vorn_policy::policy::ScriptRunRoot::Open(runs_root != nullptr && *runs_root != '\0' ? fs::path(runs_root)
                                                                                          : dir / "runs");
    if (!opened.ok()) std::abort();
    runs.emplace(std::move(opened).value());
  }
  ~Tree() {
    runs.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Tree& T() {
  static Tree tree;
  return tree;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The baseline: every policy's script started once, one after the other.
double SpawnAll(const Tree& tree) {
  const auto start = std::chrono::steady_clock::now();
  for (const fs::path& script : tree.scripts) {
    std::string path = script.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return Seconds(std::chrono::steady_clock::now() - start);
}

// One durable commit of one small row, as every policy step makes one: a
// database of the daemon's settings next to the session's.
double DurableCommitSeconds(const Tree& tree, int round) {
  const fs::path path = tree.dir / ("commits_" + std::to_string(round) + ".sqlite");
  auto opened = vorn_policy::store::Store::Open(path.string());
  if (!opened.ok() || !opened->InitSchema().ok()) return 0;
  constexpr int kCommits = 100;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCommits; ++i) {
    auto tx = opened->BeginTransaction();
    if (!tx.ok() || !opened->UpsertBackup("p", "{}", i).ok() || !tx->Commit().ok()) return 0;
  }
  return Seconds(std::chrono::steady_clock::now() - start) / kCommits;
}

// What one policy's step commits, `kCommits` times: the session's cursor
// moved to the policy, the policy's state and the step's event, in one
// synced transaction, on a database holding a session of 100 policies.
double StepCommitSeconds(const Tree& tree, int round) {
  namespace store = vorn_policy::store;
  const fs::path path = tree.dir / ("step_commits_" + std::to_string(round) + ".sqlite");
  auto opened = store::Store::Open(path.string());
  if (!opened.ok() || !opened->InitSchema().ok()) return 0;
  store::SessionRow session;
  session.session_id = "s";
  session.target_id = "bulk";
  session.profile_id = "bulk";
  session.selector_summary_json = "{}";
  if (!opened->InsertSession(session).ok()) return 0;
  for (int i = 0; i < kPolicies; ++i) {
    store::PolicyCurrentRow row;
    char id[16];
    std::snprintf(id, sizeof id, "p%03d", i);
    row.policy_id = id;
    row.desired_signature = std::string(64, 'a');
    row.desired_canonical_json = "{\"level\":1}";
    if (!opened->InsertPolicyCurrent(row).ok()) return 0;
  }
  // About the size of a stage's event with its script figures.
  const std::string payload =
      "{\"action\":\"apply\",\"before_state\":\"BACKED_UP\",\"acceptance\":\"accepted\",\"outcome\":\"ok\","
      "\"message\":\"ok: apply succeeded\",\"next_state_on_success\":\"APPLIED\",\"next_state_on_failure\":"
      "\"APPLY_FAILED\",\"exit_code\":0,\"stdout_len\":0,\"stderr_len\":0,\"stdout_truncated\":false,"
      "\"stderr_truncated\":false}";
  constexpr int kCommits = kPolicies;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCommits; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "p%03d", i);
    session.cursor_policy_id = id;
    auto tx = opened->BeginTransaction();
    if (!tx.ok() || !opened->UpdateSession(session).ok() ||
        !opened->UpdatePolicyState(id, store::PolicyState::kApplied, i).ok() ||
        !opened->InsertEvent("policy", id, "session", "s", "s", id, "sessions.apply", payload, i).ok() ||
        !tx->Commit().ok()) {
      return 0;
    }
  }
  return Seconds(std::chrono::steady_clock::now() - start) / kCommits;
}

// The same 400 script runs as the four forward script stages (pre-check,
// backup, apply, verify of each policy), as cf-agent `commands:` promises;
// 0 when cf-agent (Debian's cfengine3) is not installed. With `with_scripts`
// false the bundle promises nothing: what cf-agent costs before and after
// its commands.
double CfAgentSeconds(const Tree& tree, bool with_scripts = true) {
  constexpr char kAgent[] = "/usr/bin/cf-agent";
  if (::access(kAgent, X_OK) != 0) return 0;
  std::string policy = "body common control\n{\n  bundlesequence => { \"main\" };\n}\n\nbundle agent main\n{\n"
                       "  commands:\n";
  for (const fs::path& script : tree.scripts) {
    if (!with_scripts) break;
    for (const char* action : {"pre_check", "backup", "apply", "verify"}) {
      policy += "    \"" + script.string() + " " + action + "\";\n";
    }
  }
  policy += "}\n";
  const fs::path file = tree.dir / "promises.cf";
  WriteText(file, policy);
  ::chmod(file.c_str(), 0600);
  std::string path = file.string();
  char arg0[] = "cf-agent";
  char arg1[] = "-K";
  char arg2[] = "-f";
  char* argv[] = {arg0, arg1, arg2, path.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, kAgent, nullptr, nullptr, argv, environ) != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return Seconds(std::chrono::steady_clock::now() - start);
}

// Wall time of every statement on the connection, from its first step to
// its end; SQLite's own profile figure is too coarse for short statements.
struct SqlClock {
  std::unordered_map<void*, std::chrono::steady_clock::time_point> started;
  std::chrono::steady_clock::duration total{};
};

int TraceCallback(unsigned type, void* context, void* stmt, void*) {
  auto* clock = static_cast<SqlClock*>(context);
  if (type == SQLITE_TRACE_STMT) {
    clock->started[stmt] = std::chrono::steady_clock::now();
  } else if (type == SQLITE_TRACE_PROFILE) {
    auto it = clock->started.find(stmt);
    if (it != clock->started.end()) {
      clock->total += std::chrono::steady_clock::now() - it->second;
      clock->started.erase(it);
    }
  }
  return 0;
}

// One stage's figures in one round.
struct StageSample {
  double seconds = 0;
  double sql_seconds = 0;
  double cpu_seconds = 0;
  // The bare loop right before and right after the stage, averaged.
  double spawn_seconds = 0;
  long syncs = 0;      // of any database file
  long wal_syncs = 0;  // of the write-ahead log alone; the rest are checkpoints
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

Spread SpreadOf(const std::vector<double>& v) {
  if (v.empty()) return {};
  return Spread{*std::min_element(v.begin(), v.end()), Median(v), *std::max_element(v.begin(), v.end())};
}

const std::vector<std::string>& StageNames() {
  static const std::vector<std::string> names = {"create", "pre_check", "backup",   "apply", "verify",
                                                  "commit", "monitor",   "rollback", "close"};
  return names;
}

// samples[stage][round], kept for the table printed after the run.
std::vector<std::vector<StageSample>> g_samples(StageNames().size());

// Rounds of the whole session; VORN_BENCH_ROUNDS overrides.
int Rounds() {
  const char* text = std::getenv("VORN_BENCH_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 21;
}

void BM_SessionOfHundredPolicies(benchmark::State& state) {
  Tree& tree = T();
  const std::vector<std::string>& names = StageNames();
  // Every connection opened from here on syncs through it.
  vorn_policy::testing::SyncCountingVfs vfs;
  double commit_total = 0;
  double step_commit_total = 0;
  double spawn_cpu_total = 0;
  long spawn_loops = 0;
  double cf_agent_total = 0;
  double cf_agent_start_total = 0;
  std::vector<double> forward_seconds;
  int round = 0;

  for (auto _ : state) {
    state.PauseTiming();
    const fs::path db_path = tree.dir / ("db_" + std::to_string(round++) + ".sqlite");
    auto opened = vorn_policy::store::Store::Open(db_path.string());
    if (!opened.ok() || !opened->InitSchema().ok()) {
      state.SkipWithError("store open failed");
      return;
    }
    vorn_policy::store::Store store = std::move(*opened);
    SqlClock sql;
    sqlite3_trace_v2(store.connection(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &TraceCallback, &sql);
    ProgressList records;
    auto emitter_for = [&records](const std::string& stage) -> ProgressEmitter {
      return [&records, stage](std::string_view policy, std::string_view status, std::string_view message) {
        records.push_back(ProgressRecord{stage, std::string(policy), std::string(status), std::string(message)});
        return vorn_policy::base::OkStatus();
      };
    };
    cf_agent_total += CfAgentSeconds(tree);
    cf_agent_start_total += CfAgentSeconds(tree, /*with_scripts=*/false);
    commit_total += DurableCommitSeconds(tree, round);
    step_commit_total += StepCommitSeconds(tree, round);

    std::string session_id;
    bool ok = true;
    const std::vector<std::function<void()>> steps = {
        [&] {
          vorn_policy::sessions::SessionCreateResult r;
          vorn_policy::sessions::SessionCreateOptions options;
          options.target_id = "bulk";
          vorn_policy::sessions::RunSessionCreate(r, tree.root, store, options);
          ok = ok && r.status.ok();
          session_id = r.session_id;
        },
        [&] {
          vorn_policy::sessions::SessionStageResult r;
          vorn_policy::sessions::RunSessionPreCheck(r, tree.root, store, session_id, emitter_for("pre_check"));
          ok = ok && r.status.ok() && r.succeeded == kPolicies;
        },
        [&] {
          vorn_policy::sessions::SessionStageResult r;
          vorn_policy::sessions::RunSessionBackup(r, tree.root, store, session_id, emitter_for("backup"));
          ok = ok && r.status.ok() && r.succeeded == kPolicies;
        },
        [&] {
          vorn_policy::sessions::SessionStageResult r;
          vorn_policy::sessions::RunSessionApply(r, tree.root, store, session_id, emitter_for("apply"));
          ok = ok && r.status.ok() && r.succeeded == kPolicies;
        },
        [&] {
          vorn_policy::sessions::SessionVerifyResult r;
          vorn_policy::sessions::RunSessionVerify(r, tree.root, store, session_id, emitter_for("verify"));
          ok = ok && r.status.ok() && r.succeeded == kPolicies;
        },
        [&] {
          vorn_policy::sessions::SessionCommitResult r;
          vorn_policy::sessions::RunSessionCommit(r, tree.root, store, session_id, emitter_for("commit"));
          ok = ok && r.status.ok() && r.succeeded == kPolicies;
        },
        [&] {
          vorn_policy::sessions::SessionMonitorResult r;
          vorn_policy::sessions::RunSessionMonitor(r, tree.root, store, session_id, true, emitter_for("monitor"));
          ok = ok && r.status.ok() && r.attached == kPolicies;
        },
        [&] {
          vorn_policy::sessions::SessionStageResult r;
          vorn_policy::sessions::RunSessionRollback(r, tree.root, store, {session_id}, true, emitter_for("rollback"));
          ok = ok && r.status.ok() && r.succeeded == kPolicies;
        },
        [&] {
          vorn_policy::sessions::SessionCloseResult r;
          vorn_policy::sessions::RunSessionClose(r, tree.root, store, {session_id, false}, false,
                                                emitter_for("close"));
          ok = ok && r.status.ok() && r.closed == kPolicies;
        },
    };
    // Each stage is bracketed by a bare loop of the same scripts, so that
    // the stage and its baseline see the same load on the machine.
    auto spawn_loop = [&] {
      const double cpu_start = ThreadCpuSeconds();
      const double seconds = SpawnAll(tree);
      spawn_cpu_total += ThreadCpuSeconds() - cpu_start;
      ++spawn_loops;
      return seconds;
    };
    double spawn_before = spawn_loop();
    double forward = 0;
    state.ResumeTiming();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      StageSample sample;
      sql.total = {};
      const long syncs_start = vfs.syncs();
      const long wal_syncs_start = vfs.wal_syncs();
      const double cpu_start = ThreadCpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      steps[i]();
      sample.seconds = Seconds(std::chrono::steady_clock::now() - start);
      sample.cpu_seconds = ThreadCpuSeconds() - cpu_start;
      sample.syncs = vfs.syncs() - syncs_start;
      sample.wal_syncs = vfs.wal_syncs() - wal_syncs_start;
      sample.sql_seconds = Seconds(sql.total);
      state.PauseTiming();
      const double spawn_after = spawn_loop();
      sample.spawn_seconds = (spawn_before + spawn_after) / 2;
      spawn_before = spawn_after;
      if (i >= 1 && i <= 5) forward += sample.seconds;
      g_samples[i].push_back(sample);
      state.ResumeTiming();
    }
    forward_seconds.push_back(forward);
    if (!ok) {
      state.SkipWithError("a stage did not process every policy");
      return;
    }
    state.PauseTiming();
    sqlite3_trace_v2(store.connection(), 0, nullptr, nullptr);
    benchmark::DoNotOptimize(records.data());
    state.ResumeTiming();
  }

  const double rounds = static_cast<double>(round);
  double spawn_total = 0;
  for (const StageSample& sample : g_samples[0]) spawn_total += sample.spawn_seconds;
  const double spawn_per_script = spawn_total / rounds / kPolicies;
  state.counters["spawn_100_s"] = spawn_total / rounds;
  state.counters["spawn_cpu_ms_per_script"] =
      spawn_loops > 0 ? spawn_cpu_total * 1000.0 / static_cast<double>(spawn_loops) / kPolicies : 0;
  state.counters["durable_commit_ms"] = commit_total * 1000.0 / rounds;
  state.counters["step_commit_ms"] = step_commit_total * 1000.0 / rounds;
  if (spawn_per_script > 0) {
    state.counters["floor_vs_spawn"] = (spawn_per_script + commit_total / rounds) / spawn_per_script;
    state.counters["step_floor_vs_spawn"] = (spawn_per_script + step_commit_total / rounds) / spawn_per_script;
  }
  // The five forward stages against cf-agent running the same 400 scripts.
  const double cf_agent = cf_agent_total / rounds;
  if (cf_agent > 0) {
    state.counters["cf_agent_400_s"] = cf_agent;
    state.counters["cf_agent_start_s"] = cf_agent_start_total / rounds;
    state.counters["forward5_vs_cf_agent"] = Median(forward_seconds) / cf_agent;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    double cpu = 0;
    double sql_share = 0;
    std::vector<double> ratios;
    for (const StageSample& sample : g_samples[i]) {
      cpu += sample.cpu_seconds;
      sql_share += sample.seconds > 0 ? sample.sql_seconds / sample.seconds : 0;
      ratios.push_back(sample.spawn_seconds > 0 ? sample.seconds / sample.spawn_seconds : 0);
    }
    state.counters[names[i] + "_vs_spawn"] = Median(ratios);
    state.counters[names[i] + "_cpu_ms_per_policy"] = cpu * 1000.0 / rounds / kPolicies;
    state.counters[names[i] + "_sql_share"] = sql_share / rounds;
  }
}

// What the figures are held against; a target of 0 is none.
struct Target {
  double max_vs_spawn = 0;
  double max_ms_per_policy = 0;
  double max_syncs_per_policy = 0;
};

Target TargetOf(const std::string& stage) {
  if (stage == "pre_check" || stage == "backup" || stage == "verify") return Target{1.35, 0, 0};
  if (stage == "apply") return Target{1.5, 0, 0};
  if (stage == "rollback") return Target{1.5, 0, 1.0};
  if (stage == "commit" || stage == "monitor" || stage == "close") return Target{0, 0.6, 0};
  return Target{};
}

// The kind of file system `path` lies on: the run directories' file-system
// work costs several times more on a journalled disk than on the tmpfs that
// holds /run on most hosts.
std::string FileSystemOf(const fs::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return "?";
  if (info.f_type == TMPFS_MAGIC) return "tmpfs";
  if (info.f_type == EXT4_SUPER_MAGIC) return "ext4";
  return fmt::format("file system 0x{:x}", static_cast<unsigned long>(info.f_type));
}

// One line per stage: min / median / max over the rounds of its time per
// policy and of its ratio to the bare loop around it, its syncs per policy,
// and the target it is held against.
void PrintStageTable() {
  if (g_samples[0].empty()) return;
  std::printf("\n%zu rounds of %d policies; ratio = stage / bare posix_spawn loop of the same scripts\n",
              g_samples[0].size(), kPolicies);
  std::printf("database on %s, run directories on %s\n", FileSystemOf(T().dir).c_str(),
              FileSystemOf(T().runs->dir()).c_str());
  std::printf("%-10s %26s %26s %14s  %s\n", "stage", "ms/policy min/med/max", "vs spawn min/med/max",
              "syncs/policy", "target");
  std::printf("%-10s %26s %26s %14s\n", "", "", "", "all (log)");
  for (std::size_t i = 0; i < StageNames().size(); ++i) {
    std::vector<double> ms;
    std::vector<double> ratios;
    double syncs = 0;
    double wal_syncs = 0;
    for (const StageSample& sample : g_samples[i]) {
      ms.push_back(sample.seconds * 1000.0 / kPolicies);
      ratios.push_back(sample.spawn_seconds > 0 ? sample.seconds / sample.spawn_seconds : 0);
      syncs += static_cast<double>(sample.syncs);
      wal_syncs += static_cast<double>(sample.wal_syncs);
    }
    syncs /= static_cast<double>(g_samples[i].size()) * kPolicies;
    wal_syncs /= static_cast<double>(g_samples[i].size()) * kPolicies;
    const Spread t = SpreadOf(ms);
    const Spread r = SpreadOf(ratios);
    const Target target = TargetOf(StageNames()[i]);
    std::string wanted;
    if (target.max_vs_spawn > 0) wanted = fmt::format("ratio <= {:.2f}", target.max_vs_spawn);
    if (target.max_ms_per_policy > 0) wanted = fmt::format("ms/policy < {:.1f}", target.max_ms_per_policy);
    if (target.max_syncs_per_policy > 0) wanted += fmt::format(", syncs/policy <= {:.0f}", target.max_syncs_per_policy);
    std::printf("%-10s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %7.2f (%4.2f)  %s\n", StageNames()[i].c_str(), t.min,
                t.median, t.max, r.min, r.median, r.max, syncs, wal_syncs, wanted.c_str());
  }
}

BENCHMARK(BM_SessionOfHundredPolicies)->Unit(benchmark::kMillisecond)->Iterations(Rounds());

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintStageTable();
  return 0;
}
