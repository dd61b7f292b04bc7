// The status, query and event-listing requests through the socket of an
// in-process daemon:
// - events.list, page size 50, with 1,000,000 events in the log (target:
//   under 2 ms per request): the newest page of a session, a page after a
//   cursor in the middle of its history, and the newest page of a policy;
// - sessions.status of a session of 100 policies (target: under 5 ms);
// - sessions.query of the same session, whose query scripts write "{}" and
//   exit, per policy against starting the same script with posix_spawn and
//   waiting for it, measured in the same iteration (target: at most 2x).
// VORN_BENCH_RUNS_ROOT puts the daemon's run directories elsewhere than
// under its temporary directory (see bench_support.h).

#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vorn_policy::bench::NumberedPolicyId;
using vorn_policy::bench::WriteText;
using vorn_policy::base::Json;

constexpr int kPolicies = 100;
constexpr int kEvents = 1000000;
constexpr int kEventSessions = 10;    // 100,000 events each
constexpr int kEventPolicies = 1000;  // 1,000 events each

// 100 policies that can be queried, one profile and one target over them.
struct QueryTree {
  fs::path dir = vorn_policy::bench::MakeTempDir();
  fs::path root = dir / "resources";
  std::vector<fs::path> scripts;

  QueryTree() {
    std::string profile = "api_version = \"vorn.profile/v1\"\nprofile_id = \"bulk\"\nname = \"\"\ndescription = \"\"\n";
    for (int i = 0; i < kPolicies; ++i) {
      const std::string id = NumberedPolicyId(i);
      const fs::path pdir = root / "policies" / id;
      WriteText(pdir / "policy.toml", "api_version = \"vorn.policy/v1\"\npolicy_id = \"" + id +
                                          "\"\nname = \"b\"\ndescription = \"b\"\nversion = \"1\"\n"
                                          "[capabilities]\nquery = true\nmonitor = true\n"
                                          "[scripts]\npre_check = \"run.sh\"\nbackup = \"run.sh\"\n"
                                          "apply = \"run.sh\"\nverify = \"run.sh\"\nrollback = \"run.sh\"\n"
                                          "query = \"run.sh\"\n");
      WriteText(pdir / "params.schema.toml",
                "type = \"object\"\nadditionalProperties = false\n[properties.level]\ntype = \"integer\"\n"
                "default = 1\n");
      WriteText(pdir / "run.sh",
                "#!/bin/sh\nif [ -n \"$VORN_QUERY_OUT_PATH\" ]; then printf '{}' > \"$VORN_QUERY_OUT_PATH\"; fi\n"
                "exit 0\n");
      ::chmod((pdir / "run.sh").c_str(), 0755);
      scripts.push_back(pdir / "run.sh");
      profile += "[[policies]]\npolicy_id = \"" + id + "\"\n";
    }
    WriteText(root / "profiles" / "bulk.toml", profile);
    WriteText(root / "targets" / "bulk.toml",
              "api_version = \"vorn.target/v1\"\ntarget_id = \"bulk\"\nname = \"\"\ndescription = \"\"\n"
              "profiles = [\"bulk\"]\n");
  }
  ~QueryTree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string Request(const std::string& module, const std::string& action, const Json& data) {
  Json request = Json::object();
  request["id"] = "bench";
  request["module"] = module;
  request["action"] = action;
  request["data"] = data;
  return vorn_policy::base::DumpCompact(request);
}

Json Final(const std::string& socket, const std::string& request) {
  std::string last;
  vorn_policy::bench::Exchange(socket, request, &last);
  auto parsed = vorn_policy::base::ParseJsonStrict(last);
  if (!parsed.ok()) std::abort();
  return *parsed;
}

// The log of a long-running daemon: a million events spread over ten
// sessions and a thousand policies, written straight into its database.
void FillEventLog(const fs::path& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO events(subject_type, subject_id, source_type, source_id, session_id, policy_id, "
                     "kind, payload_json, created_at) VALUES ('policy', ?1, 'session', ?2, ?2, ?1, "
                     "'sessions.apply', ?3, 1700000000);",
                     -1, &insert, nullptr);
  const std::string payload =
      "{\"action\":\"apply\",\"before_state\":\"BACKED_UP\",\"acceptance\":\"accepted\",\"outcome\":\"ok\","
      "\"message\":\"ok: apply succeeded\",\"next_state_on_success\":\"APPLIED\",\"next_state_on_failure\":"
      "\"APPLY_FAILED\",\"exit_code\":0,\"stdout_len\":0,\"stderr_len\":0,\"stdout_truncated\":false,"
      "\"stderr_truncated\":false}";
  for (int i = 0; i < kEvents; ++i) {
    const std::string policy = "bench-policy-" + std::to_string(i % kEventPolicies);
    const std::string session = "bench-session-" + std::to_string(i % kEventSessions);
    sqlite3_bind_text(insert, 1, policy.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, payload.c_str(), static_cast<int>(payload.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

struct Fixture {
  QueryTree tree;
  vorn_policy::bench::Daemon daemon{tree.root};
  std::string session_id;

  Fixture() {
    Json created = Final(daemon.path(), Request("sessions", "create", Json{{"target_id", "bulk"}}));
    if (created["ok"] != true) std::abort();
    session_id = created["data"]["session_id"].get<std::string>();
    FillEventLog(daemon.config().db_path);
  }
};

Fixture& F() {
  static Fixture fixture;
  return fixture;
}

// The final's text, read and checked without being parsed, so that the
// figure is the daemon's and the socket's, not the client's parser's.
bool Answers(const std::string& socket, const std::string& request, std::string_view expected) {
  std::string last;
  vorn_policy::bench::Exchange(socket, request, &last);
  return last.find(expected) != std::string::npos;
}

void RunListing(benchmark::State& state, const Json& data) {
  Fixture& f = F();
  const std::string request = Request("events", "list", data);
  for (auto _ : state) {
    if (!Answers(f.daemon.path(), request, "\"count\":50,")) {
      state.SkipWithError("page is not full");
      return;
    }
  }
}

void BM_EventsListNewestOfSession(benchmark::State& state) {
  RunListing(state, Json{{"session_id", "bench-session-3"}, {"page_size", 50}});
}
BENCHMARK(BM_EventsListNewestOfSession)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EventsListAfterCursorOfSession(benchmark::State& state) {
  RunListing(state, Json{{"session_id", "bench-session-3"}, {"page_size", 50}, {"after_event_id", kEvents / 2}});
}
BENCHMARK(BM_EventsListAfterCursorOfSession)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EventsListNewestOfPolicy(benchmark::State& state) {
  RunListing(state, Json{{"policy_id", "bench-policy-777"}, {"page_size", 50}});
}
BENCHMARK(BM_EventsListNewestOfPolicy)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SessionStatusOfHundredPolicies(benchmark::State& state) {
  Fixture& f = F();
  const std::string request = Request("sessions", "status", Json{{"session_id", f.session_id}});
  for (auto _ : state) {
    if (!Answers(f.daemon.path(), request, "\"policies_total\":100,")) {
      state.SkipWithError("status does not show every policy");
      return;
    }
  }
}
BENCHMARK(BM_SessionStatusOfHundredPolicies)->UseRealTime()->Unit(benchmark::kMillisecond);

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every policy's query script started once, one after the other, with the
// output variable set as the daemon sets it.
double SpawnAll(const QueryTree& tree) {
  const std::string out = (tree.dir / "query.json").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("VORN_QUERY_OUT_PATH=" + out);
  std::vector<char*> envp;
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (const fs::path& script : tree.scripts) {
    std::string path = script.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return Seconds(std::chrono::steady_clock::now() - start);
}

void BM_SessionQueryOfHundredPolicies(benchmark::State& state) {
  Fixture& f = F();
  const std::string request = Request("sessions", "query", Json{{"session_id", f.session_id}});
  double query_total = 0;
  double spawn_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Json final = Final(f.daemon.path(), request);
    query_total += Seconds(std::chrono::steady_clock::now() - start);
    if (final["data"]["counts"]["known"] != kPolicies) {
      state.SkipWithError("query did not read every policy");
      return;
    }
    state.PauseTiming();
    spawn_total += SpawnAll(f.tree);
    state.ResumeTiming();
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["query_ms_per_policy"] = query_total * 1000.0 / rounds / kPolicies;
  state.counters["spawn_ms_per_policy"] = spawn_total * 1000.0 / rounds / kPolicies;
  state.counters["ratio_vs_spawn"] = spawn_total > 0 ? query_total / spawn_total : 0;
}
BENCHMARK(BM_SessionQueryOfHundredPolicies)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
