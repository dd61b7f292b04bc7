// Event log cost on a database holding 1,000,000 events.
//
// The store prepares and finalizes a statement on every call; each figure is
// set against a baseline measured in the same run: the same SQL on one
// statement prepared once and reused, which is the least SQLite can do for
// the same work. The ratio is the price of the one-statement-per-call design.
// The paging queries' plans are printed so the index use is visible.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "store/store.h"

namespace {

using vorn_policy::store::EventRow;
using vorn_policy::store::Result;
using vorn_policy::store::Statement;
using vorn_policy::store::Status;
using vorn_policy::store::Store;

constexpr int kEvents = 1'000'000;
constexpr int kPolicies = 1000;
constexpr int kSessions = 100;
constexpr std::int64_t kPage = 50;
// The policy and session the readers page through, and a cursor in the
// middle of the log.
constexpr char kPolicy[] = "policy-0500";
constexpr char kSession[] = "session-050";
constexpr std::int64_t kCursor = kEvents / 2;

// The store's own statement texts, for the baselines and the plans.
constexpr std::string_view kInsertSql =
    "INSERT INTO events(  subject_type, subject_id, source_type, source_id,  session_id, policy_id, kind, "
    "payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9);";
#define EVENT_SELECT                                                                                  \
  "SELECT event_id, subject_type, subject_id, source_type, source_id,       session_id, policy_id, " \
  "kind, payload_json, created_at,       session_id IS NOT NULL, policy_id IS NOT NULL  FROM events WHERE "
constexpr std::string_view kPolicyNewestSql = EVENT_SELECT "policy_id = ?1 ORDER BY event_id DESC LIMIT ?2;";
constexpr std::string_view kPolicyAfterSql =
    EVENT_SELECT "policy_id = ?1 AND event_id > ?2 ORDER BY event_id ASC LIMIT ?3;";
constexpr std::string_view kSessionNewestSql = EVENT_SELECT "session_id = ?1 ORDER BY event_id DESC LIMIT ?2;";
constexpr std::string_view kSessionAfterSql =
    EVENT_SELECT "session_id = ?1 AND event_id > ?2 ORDER BY event_id ASC LIMIT ?3;";
#undef EVENT_SELECT

std::string g_dir;
Store* g_store = nullptr;

[[noreturn]] void Die(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "store_bench: %s: %s\n", what.c_str(), message.c_str());
  std::exit(1);
}

void Check(const Status& status, const char* what) {
  if (!status.ok()) Die(what, status.code() + " " + status.message());
}

char* Format(char* buffer, std::size_t size, const char* pattern, int value) {
  std::snprintf(buffer, size, pattern, value);
  return buffer;
}

// One transaction, one prepared insert reused for every row, on a
// connection of its own with a cache large enough that the transaction never
// spills to disk before its commit. The event indexes are dropped for the
// load and rebuilt afterwards by the schema set-up itself (sorting once is
// far cheaper than a million scattered index inserts).
void FillEvents(const std::string& path) {
  auto opened = Store::Open(path);
  if (!opened.ok()) Die("open", opened.status().message());
  Store& store = *opened;
  Check(vorn_policy::store::ExecSql(store, "PRAGMA cache_size = -1048576;"), "cache_size");
  Check(vorn_policy::store::ExecSql(store, "PRAGMA synchronous = OFF;"), "synchronous");
  for (const char* drop : {"DROP INDEX idx_events_subject;", "DROP INDEX idx_events_session;",
                           "DROP INDEX idx_events_policy;"}) {
    Check(vorn_policy::store::ExecSql(store, drop), "drop index");
  }
  Result<vorn_policy::store::Transaction> tx = store.BeginTransaction();
  if (!tx.ok()) Die("begin", tx.status().message());
  Result<Statement> insert = store.Prepare(kInsertSql);
  if (!insert.ok()) Die("prepare", insert.status().message());
  Statement& st = *insert;
  char policy[32];
  char session[32];
  for (int i = 0; i < kEvents; ++i) {
    Format(policy, sizeof policy, "policy-%04d", i % kPolicies);
    Format(session, sizeof session, "session-%03d", (i / 10) % kSessions);
    Check(st.BindText(1, "policy"), "bind");
    Check(st.BindText(2, policy), "bind");
    Check(st.BindText(3, "session"), "bind");
    Check(st.BindText(4, session), "bind");
    Check(st.BindText(5, session), "bind");
    Check(st.BindText(6, policy), "bind");
    Check(st.BindText(7, "apply.done"), "bind");
    Check(st.BindText(8, "{\"exit_code\":0,\"stdout_truncated\":false}"), "bind");
    Check(st.BindInt64(9, 1700000000 + i / 100), "bind");
    Result<bool> stepped = st.Step();
    if (!stepped.ok()) Die("insert", stepped.status().message());
    Check(st.Reset(), "reset");
  }
  Check(tx->Commit(), "commit");
  Check(store.InitSchema(), "rebuild indexes");
}

void PrintPlan(Store& store, const char* label, std::string_view sql) {
  Result<Statement> plan = store.Prepare("EXPLAIN QUERY PLAN " + std::string(sql));
  if (!plan.ok()) Die("explain", plan.status().message());
  std::printf("%-26s", label);
  bool first = true;
  while (true) {
    Result<bool> row = plan->Step();
    if (!row.ok()) Die("explain", row.status().message());
    if (!*row) break;
    std::printf("%s%s\n", first ? "" : "                          ", plan->ColumnText(3).c_str());
    first = false;
  }
}

// --- inserts -----------------------------------------------------------------

void InsertThroughStore(benchmark::State& state) {
  for (auto _ : state) {
    Check(g_store->InsertEvent("policy", "bench-policy", "session", "bench-session", "bench-session",
                               "bench-policy", "apply.done", "{\"exit_code\":0}", 1700000000),
          "insert");
  }
}

void InsertReusedStatement(benchmark::State& state) {
  Result<Statement> insert = g_store->Prepare(kInsertSql);
  if (!insert.ok()) Die("prepare", insert.status().message());
  Statement& st = *insert;
  for (auto _ : state) {
    st.BindText(1, "policy");
    st.BindText(2, "bench-policy");
    st.BindText(3, "session");
    st.BindText(4, "bench-session");
    st.BindText(5, "bench-session");
    st.BindText(6, "bench-policy");
    st.BindText(7, "apply.done");
    st.BindText(8, "{\"exit_code\":0}");
    st.BindInt64(9, 1700000000);
    if (!st.Step().ok()) Die("insert", "step");
    st.Reset();
  }
}

// Autocommit: every insert is its own durable transaction, as in the daemon.
void BM_InsertEvent(benchmark::State& state) { InsertThroughStore(state); }
void BM_InsertEvent_Baseline(benchmark::State& state) { InsertReusedStatement(state); }

// Inside one open transaction: no sync per insert, so the statement cost
// itself shows.
void BM_InsertEventInTransaction(benchmark::State& state) {
  auto tx = g_store->BeginTransaction();
  if (!tx.ok()) Die("begin", tx.status().message());
  InsertThroughStore(state);
  Check(tx->Commit(), "commit");
}
void BM_InsertEventInTransaction_Baseline(benchmark::State& state) {
  auto tx = g_store->BeginTransaction();
  if (!tx.ok()) Die("begin", tx.status().message());
  InsertReusedStatement(state);
  Check(tx->Commit(), "commit");
}

// --- paging ------------------------------------------------------------------

void ListThroughStore(benchmark::State& state, bool by_policy, std::optional<std::int64_t> after) {
  std::size_t rows = 0;
  for (auto _ : state) {
    Result<std::vector<EventRow>> page = by_policy ? g_store->ListPolicyEvents(kPolicy, kPage, after)
                                                   : g_store->ListSessionEvents(kSession, kPage, after);
    if (!page.ok()) Die("list", page.status().message());
    rows = page->size();
    benchmark::DoNotOptimize(page);
  }
  if (rows != static_cast<std::size_t>(kPage)) Die("list", "short page");
}

// The same query on one statement prepared once, reading the same columns.
void ListReusedStatement(benchmark::State& state, std::string_view sql, const char* key,
                         std::optional<std::int64_t> after) {
  Result<Statement> prepared = g_store->Prepare(sql);
  if (!prepared.ok()) Die("prepare", prepared.status().message());
  Statement& st = *prepared;
  for (auto _ : state) {
    st.BindText(1, key);
    if (after.has_value()) {
      st.BindInt64(2, *after);
      st.BindInt64(3, kPage);
    } else {
      st.BindInt64(2, kPage);
    }
    std::vector<EventRow> rows;
    while (st.Step().value()) {
      EventRow row;
      row.event_id = st.ColumnInt64(0);
      row.subject_type = st.ColumnText(1);
      row.subject_id = st.ColumnText(2);
      row.source_type = st.ColumnText(3);
      row.source_id = st.ColumnText(4);
      if (st.ColumnInt64(10) != 0) row.session_id = st.ColumnText(5);
      if (st.ColumnInt64(11) != 0) row.policy_id = st.ColumnText(6);
      row.kind = st.ColumnText(7);
      row.payload_json = st.ColumnText(8);
      row.created_at = st.ColumnInt64(9);
      rows.push_back(std::move(row));
    }
    benchmark::DoNotOptimize(rows);
    st.Reset();
  }
}

void BM_ListPolicyEvents_Newest(benchmark::State& s) { ListThroughStore(s, true, std::nullopt); }
void BM_ListPolicyEvents_Newest_Baseline(benchmark::State& s) {
  ListReusedStatement(s, kPolicyNewestSql, kPolicy, std::nullopt);
}
void BM_ListPolicyEvents_AfterCursor(benchmark::State& s) { ListThroughStore(s, true, kCursor); }
void BM_ListPolicyEvents_AfterCursor_Baseline(benchmark::State& s) {
  ListReusedStatement(s, kPolicyAfterSql, kPolicy, kCursor);
}
void BM_ListSessionEvents_Newest(benchmark::State& s) { ListThroughStore(s, false, std::nullopt); }
void BM_ListSessionEvents_AfterCursor(benchmark::State& s) { ListThroughStore(s, false, kCursor); }

BENCHMARK(BM_InsertEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InsertEvent_Baseline)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InsertEventInTransaction)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertEventInTransaction_Baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPolicyEvents_Newest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPolicyEvents_Newest_Baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPolicyEvents_AfterCursor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPolicyEvents_AfterCursor_Baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListSessionEvents_Newest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListSessionEvents_AfterCursor)->Unit(benchmark::kMicrosecond);

// Remembers each run's time so the ratios to the baselines can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string name = run.benchmark_name();
      if (auto at = name.find("/real_time"); at != std::string::npos) name.erase(at);
      times_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\nratio to the reused-statement baseline of the same run:\n");
    for (const auto& [name, time] : times_) {
      auto base = times_.find(name + "_Baseline");
      if (base == times_.end() || base->second <= 0) continue;
      std::printf("  %-36s %.2fx\n", name.c_str(), time / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorn_store_bench_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp", "failed");
  g_dir = pattern;

  int status = 0;
  {
    auto opened = Store::Open(g_dir + "/state.db");
    if (!opened.ok()) Die("open", opened.status().message());
    Store store = std::move(*opened);
    Check(store.InitSchema(), "schema");
    g_store = &store;

    auto started = std::chrono::steady_clock::now();
    FillEvents(g_dir + "/state.db");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("filled %d events (%d policies, %d sessions) in %.2f s\n\n", kEvents, kPolicies, kSessions,
                seconds);

    // The load ran without syncs; the first durable write would pay for
    // flushing all of it, so it is made here, outside the measurements.
    Check(store.InsertEvent("policy", "warm-up", "session", "warm-up", std::nullopt, std::nullopt, "warm-up", "{}",
                            1700000000),
          "warm-up insert");

    std::printf("EXPLAIN QUERY PLAN of the paging queries:\n");
    PrintPlan(store, "policy, no cursor", kPolicyNewestSql);
    PrintPlan(store, "policy, after cursor", kPolicyAfterSql);
    PrintPlan(store, "session, no cursor", kSessionNewestSql);
    PrintPlan(store, "session, after cursor", kSessionAfterSql);
    std::printf("\n");

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    g_store = nullptr;
  }
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return status;
}
