// Parameter export and plan-import of one session of 100 policies with 20
// parameters each, through the socket of the in-process daemon. Reported:
// milliseconds per request, and the ratio to the round trip of a request
// the daemon refuses at once (measured in the same run). Target: under 20 ms
// each.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using vorn_policy::bench::NumberedPolicyId;
using vorn_policy::bench::WriteText;
using vorn_policy::base::Json;

// Sizes of the generated tree; main prints both in its summary line.
constexpr int kPolicies = 100;
constexpr int kParams = 20;

// Twenty parameters of every kind a document carries, each described.
std::string Schema() {
  std::string schema = "type = \"object\"\nadditionalProperties = false\n";
  for (int i = 0; i < kParams; ++i) {
    const std::string name = "[properties.param_" + std::to_string(i) + "]\n";
    const std::string description = "description = \"Parameter " + std::to_string(i) + "\\nsecond line\"\n";
    // i % 5 cycles through the kinds, so four of the twenty parameters are of each kind; param_0
    // is an integer with default 0, which the fixture later rewrites.
    switch (i % 5) {
      case 0: schema += name + "type = \"integer\"\ndefault = " + std::to_string(i * 1000) + "\n"; break;
      case 1: schema += name + "type = \"number\"\ndefault = 0.1\n"; break;
      case 2:
        // The escaped quotes put a literal quote pair inside the TOML string, so param_2 defaults
        // to value "quoted" 2.
        schema += name + "type = \"string\"\ndefault = \"value \\\"quoted\\\" " + std::to_string(i) + "\"\n";
        break;
      case 3: schema += name + "type = \"array\"\ndefault = [\"alpha\", \"beta\", \"gamma\", \"delta\"]\n"; break;
      default: schema += name + "type = \"boolean\"\ndefault = true\n"; break;
    }
    schema += description;
  }
  return schema;
}

// A target of 100 policies whose scripts are never run here.
fs::path WriteTree(const fs::path& root) {
  const std::string schema = Schema();
  // One [[policies]] entry per policy is appended in the loop, so the single profile lists all 100
  // policies.
  std::string profile = "api_version = \"vorn.profile/v1\"\nprofile_id = \"bench\"\nname = \"\"\ndescription = \"\"\n";
  for (int i = 0; i < kPolicies; ++i) {
    const std::string id = NumberedPolicyId(i);
    const fs::path dir = root / "policies" / id;
    WriteText(dir / "policy.toml", "api_version = \"vorn.policy/v1\"\npolicy_id = \"" + id +
                                       "\"\nname = \"\"\ndescription = \"\"\nversion = \"1\"\n"
                                       "[capabilities]\nquery = false\nmonitor = false\n"
                                       "[scripts]\npre_check = \"act.sh\"\nbackup = \"act.sh\"\napply = \"act.sh\"\n"
                                       "verify = \"act.sh\"\nrollback = \"act.sh\"\n");
    WriteText(dir / "params.schema.toml", schema);
    WriteText(dir / "act.sh", "#!/bin/sh\nexit 0\n");
    // Only the owner may read, write and run the script.
    fs::permissions(dir / "act.sh", fs::perms::owner_all);
    profile += "[[policies]]\npolicy_id = \"" + id + "\"\n";
  }
  WriteText(root / "profiles" / "bench.toml", profile);
  WriteText(root / "targets" / "bench.toml",
            "api_version = \"vorn.target/v1\"\ntarget_id = \"bench\"\nname = \"\"\ndescription = \"\"\n"
            "profiles = [\"bench\"]\n");
  return root;
}

// Sends one request and parses its last packet as the final reply; a reply that is not strict JSON
// with ok true aborts the run after printing at most 300 characters of it.
Json Final(const std::string& path, const Json& request) {
  std::string last;
  vorn_policy::bench::Exchange(path, vorn_policy::base::DumpCompact(request), &last);
  vorn_policy::base::Result<Json> parsed = vorn_policy::base::ParseJsonStrict(last);
  if (!parsed.ok() || (*parsed)["ok"] != true) {
    std::fprintf(stderr, "request failed: %.300s\n", last.c_str());
    std::abort();
  }
  return std::move(*parsed);
}

// The daemon with the tree and one session over it, shared by the runs.
struct Fixture {
  // Declared before daemon, so the directory exists when daemon's initializer writes the tree into
  // it.
  fs::path dir = vorn_policy::bench::MakeTempDir();
  vorn_policy::bench::Daemon daemon{WriteTree(dir / "resources")};
  std::string session_id;
  std::string export_request;
  std::string plan_request;

  Fixture() {
    const Json created = Final(daemon.path(), {{"id", "c"}, {"module", "sessions"}, {"action", "create"},
                                               {"data", {{"target_id", "bench"}}}});
    // Every later request names this session.
    session_id = created["data"]["session_id"].get<std::string>();
    const Json export_json = {{"id", "e"},
                              {"module", "sessions"},
                              {"action", "export_params"},
                              {"data", {{"session_id", session_id}}}};
    export_request = vorn_policy::base::DumpCompact(export_json);
    std::string text = Final(daemon.path(), export_json)["data"]["toml_text"].get<std::string>();
    // One changed value in every policy, so the plan lists a hundred changes.
    for (std::size_t at = text.find("param_0 = 0"); at != std::string::npos; at = text.find("param_0 = 0", at)) {
      text.replace(at, 11, "param_0 = 7");
    }
    plan_request = vorn_policy::base::DumpCompact(
        Json{{"id", "i"},
             {"module", "sessions"},
             {"action", "import_params"},
             {"data", {{"session_id", session_id}, {"toml_text", text}, {"mode", "plan"}}}});
    // The stored text is parsed back so that Final sends the very request the benchmark repeats;
    // the check below confirms the plan sees all 100 changes before any timing.
    const Json plan = Final(daemon.path(), vorn_policy::base::ParseJsonStrict(plan_request).value());
    if (plan["data"]["changed_count"] != kPolicies) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& Shared() {
  // Built on first use, which happens before any timing, and never deleted, so its destructors do
  // not run at exit.
  static Fixture* fixture = new Fixture();  // lives until the process ends
  return *fixture;
}

double ProcessCpuMillis() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Besides the wall time, the CPU time of the whole process per request
// (daemon and client): a figure that a busy machine disturbs less.
void Run(benchmark::State& state, const std::string& request) {
  // Shared() is called before the CPU clock is read, so building the fixture is never charged to a
  // benchmark.
  const std::string path = Shared().daemon.path();
  const double cpu_before = ProcessCpuMillis();
  // Each iteration opens its own connection, so every figure includes connect and close.
  for (auto _ : state) benchmark::DoNotOptimize(vorn_policy::bench::Exchange(path, request));
  // One item per request makes items_per_second the request rate that main reads.
  state.SetItemsProcessed(state.iterations());
  // The process clock covers the daemon's threads too, since they run in this process.
  state.counters["process_cpu_ms"] = (ProcessCpuMillis() - cpu_before) / static_cast<double>(state.iterations());
}

void BM_RefusedRequest(benchmark::State& state) {
  // No such module or action; the reply is read but not checked, so this measures the request path
  // with nothing behind it.
  Run(state, R"({"id":"r","module":"a","action":"b","data":{}})");
}
// UseRealTime and MinTime(1.0) give the run name BM_RefusedRequest/min_time:1.000/real_time that
// main looks up.
BENCHMARK(BM_RefusedRequest)->UseRealTime()->MinTime(1.0);

void BM_SessionExport(benchmark::State& state) { Run(state, Shared().export_request); }
BENCHMARK(BM_SessionExport)->UseRealTime()->MinTime(1.0);

void BM_SessionPlanImport(benchmark::State& state) { Run(state, Shared().plan_request); }
BENCHMARK(BM_SessionPlanImport)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vorn_policy::bench::CounterReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto counter = [&](const char* name, const char* key) {
    return reporter.Get(std::string(name) + "/min_time:1.000/real_time", key);
  };
  const double refused = counter("BM_RefusedRequest", "items_per_second");
  for (const char* name : {"BM_SessionExport", "BM_SessionPlanImport"}) {
    const double per_second = counter(name, "items_per_second");
    // Get returns 0 for a run that did not happen, for example one left out by a benchmark filter,
    // so such lines are skipped.
    if (per_second <= 0 || refused <= 0) continue;
    // For example, 50 requests per second prints 20.00 ms, and with 5000 refused requests per
    // second the ratio is 100.0x.
    std::printf("%s: %.2f ms per request, %.2f ms CPU (%d policies x %d parameters), %.1fx a refused request "
                "(target < 20 ms)\n",
                name, 1000.0 / per_second, counter(name, "process_cpu_ms"), kPolicies, kParams, refused / per_second);
  }
  benchmark::Shutdown();
  return 0;
}
