// LoadResources on a generated tree of 500 policies, 100 profiles and 50
// targets, against merely listing the same directories and reading the same
// TOML files in the same run. Reported: time per load, per file, and the
// ratio to the bare read (target: at most 5). The TOML conversion of the
// same files is measured too, to tell the catalog's own share apart.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "resources/catalog.h"
#include "resources/toml_json.h"

namespace {

namespace fs = std::filesystem;
using vorn_policy::resources::LoadResources;

// Each profile lists eight policies and each target three profiles, assigned round-robin below, so
// every policy and every profile is referenced at least once.
constexpr int kPolicies = 500;
constexpr int kProfiles = 100;
constexpr int kTargets = 50;
constexpr int kPoliciesPerProfile = 8;
constexpr int kProfilesPerTarget = 3;

// Set by BuildTree before any benchmark runs; g_toml_files holds 500 × 2 + 100 + 50 = 1150 paths,
// with the scripts left out.
fs::path g_root;
std::vector<fs::path> g_toml_files;

// Creates no directories; BuildTree makes them first.
void Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string PolicyId(int i) { return "policy-" + std::to_string(i); }
std::string ProfileId(int i) { return "profile-" + std::to_string(i); }

void BuildTree() {
  // The pattern sits in a writable array because mkdtemp rewrites it in place.
  char pattern[] = "/tmp/vorn_resources_bench_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  g_root = pattern;
  for (const char* sub : {"policies", "profiles", "targets"}) fs::create_directories(g_root / sub);
  for (int i = 0; i < kPolicies; ++i) {
    const fs::path dir = g_root / "policies" / PolicyId(i);
    fs::create_directories(dir);
    Write(dir / "policy.toml",
          "api_version = \"vorn.policy/v1\"\npolicy_id = \"" + PolicyId(i) +
              "\"\nname = \"Generated policy\"\ndescription = \"Keeps one setting in place.\"\n"
              "version = \"1.2.3\"\n\n[capabilities]\nquery = true\nmonitor = true\n\n"
              "[scripts]\npre_check = \"pre_check.sh\"\nbackup = \"backup.sh\"\napply = \"apply.sh\"\n"
              "verify = \"verify.sh\"\nrollback = \"rollback.sh\"\nquery = \"query.sh\"\n\n"
              "[monitor]\ndefault_interval_sec = 300\n");
    Write(dir / "params.schema.toml",
          "type = \"object\"\nadditionalProperties = false\nrequired = [\"level\"]\n\n"
          "[properties.level]\ntype = \"integer\"\ndefault = 3\nminimum = 0\nmaximum = 10\n\n"
          "[properties.mode]\ntype = \"string\"\nenum = [\"strict\", \"relaxed\"]\ndefault = \"strict\"\n\n"
          "[properties.hosts]\ntype = \"array\"\nuniqueItems = true\n[properties.hosts.items]\n"
          "type = \"string\"\npattern = \"^[a-z.]+$\"\nmaxLength = 253\n");
    for (const char* script : {"pre_check.sh", "backup.sh", "apply.sh", "verify.sh", "rollback.sh", "query.sh"}) {
      Write(dir / script, "#!/bin/sh\nexit 0\n");
      ::chmod((dir / script).c_str(), 0755);
    }
    g_toml_files.push_back(dir / "policy.toml");
    g_toml_files.push_back(dir / "params.schema.toml");
  }
  for (int i = 0; i < kProfiles; ++i) {
    std::string text = "api_version = \"vorn.profile/v1\"\nprofile_id = \"" + ProfileId(i) +
                       "\"\nname = \"Generated profile\"\ndescription = \"\"\n";
    for (int k = 0; k < kPoliciesPerProfile; ++k) {
      // Profile i lists policies 8i to 8i+7 modulo 500, so profile 62 gets 496 to 499 and then
      // wraps to 0 to 3.
      text += "\n[[policies]]\npolicy_id = \"" + PolicyId((i * kPoliciesPerProfile + k) % kPolicies) + "\"\n";
    }
    // Overrides go to every second listed policy (k = 0, 2, 4, 6), giving four [params.*] tables
    // per profile.
    for (int k = 0; k < kPoliciesPerProfile; k += 2) {
      text += "\n[params." + PolicyId((i * kPoliciesPerProfile + k) % kPolicies) +
              "]\nlevel = 5\nhosts = [\"a.example\", \"b.example\"]\n";
    }
    const fs::path file = g_root / "profiles" / (ProfileId(i) + ".toml");
    Write(file, text);
    g_toml_files.push_back(file);
  }
  for (int i = 0; i < kTargets; ++i) {
    std::string text = "api_version = \"vorn.target/v1\"\ntarget_id = \"target-" + std::to_string(i) +
                       "\"\nname = \"Generated target\"\ndescription = \"\"\nprofiles = [";
    // Target i names profiles 3i to 3i+2 modulo 100, so target 40 gets 20, 21 and 22; only the
    // first name has no leading comma.
    for (int k = 0; k < kProfilesPerTarget; ++k) {
      text += (k ? ", \"" : "\"") + ProfileId((i * kProfilesPerTarget + k) % kProfiles) + "\"";
    }
    const fs::path file = g_root / "targets" / ("target-" + std::to_string(i) + ".toml");
    Write(file, text + "]\n");
    g_toml_files.push_back(file);
  }
}

// The floor: list the three directories and read every TOML file's bytes.
std::size_t ReadTreeOnce() {
  std::size_t bytes = 0;
  for (const char* sub : {"policies", "profiles", "targets"}) {
    std::error_code ec;
    // An unreadable directory yields no entries instead of throwing; the floor only has to touch
    // what is there.
    for (const auto& entry : fs::directory_iterator(g_root / sub, ec)) benchmark::DoNotOptimize(entry);
  }
  for (const fs::path& file : g_toml_files) {
    // Failed reads add nothing to the byte count.
    auto read = vorn_policy::base::ReadRegularFile(file, 1 << 20);
    if (read.ok()) bytes += read->size();
  }
  return bytes;
}

// The TOML bridge alone on the same files: what the catalog adds on top of
// it is the load time minus this.
std::size_t ConvertTreeOnce() {
  std::size_t converted = 0;
  for (const fs::path& file : g_toml_files) {
    // Counts the files the bridge converts without error.
    if (vorn_policy::resources::LoadTomlFileAsJson(file).ok()) ++converted;
  }
  return converted;
}

// Mean seconds per call of fn over the given number of calls.
double SecondsPer(int rounds, auto&& fn) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_ReadTreeFiles(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadTreeOnce());
  state.counters["files"] = static_cast<double>(g_toml_files.size());
}
BENCHMARK(BM_ReadTreeFiles)->Unit(benchmark::kMillisecond);

void BM_ConvertTreeFiles(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ConvertTreeOnce());
  state.counters["files"] = static_cast<double>(g_toml_files.size());
}
BENCHMARK(BM_ConvertTreeFiles)->Unit(benchmark::kMillisecond);

void BM_LoadResources(benchmark::State& state) {
  // total and loads collect only the time spent in LoadResources, which ms_per_load reports.
  double total = 0;
  std::int64_t loads = 0;
  for (auto _ : state) {
    // Timed by hand so that the clean() check and DoNotOptimize stay outside ms_per_load.
    auto start = std::chrono::steady_clock::now();
    auto result = LoadResources(g_root);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++loads;
    // A tree the loader reports issues with stops the run after one load, so the counters below
    // are still filled from that load.
    if (!result.clean()) {
      state.SkipWithError("generated tree has issues");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  // No iterations leaves nothing to divide by.
  if (loads == 0) return;
  const double per_load = total / static_cast<double>(loads);
  // Measured right here so both sides share the same cache state and run.
  const double read = SecondsPer(20, [] { benchmark::DoNotOptimize(ReadTreeOnce()); });
  // The conversion time per round is subtracted from the load time in the last counter.
  const double convert = SecondsPer(2, [] { benchmark::DoNotOptimize(ConvertTreeOnce()); });
  state.counters["ms_per_load"] = per_load * 1e3;
  // For example, 57.5 ms per load over the 1150 files is 50 us per file.
  state.counters["us_per_file"] = per_load * 1e6 / static_cast<double>(g_toml_files.size());
  state.counters["read_ms"] = read * 1e3;
  // The figure held to at most 5: 20 ms per load against a 5 ms read gives 4.
  state.counters["ratio_vs_read"] = per_load / read;
  // The catalog's own work (walk, stats, checks, records) beside the bridge.
  state.counters["own_ratio_vs_read"] = (per_load - convert) / read;
}
BENCHMARK(BM_LoadResources)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The tree is built before the flags are parsed and is removed only after every benchmark has
  // run.
  BuildTree();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
