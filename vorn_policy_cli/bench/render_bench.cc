// A 10,000-row session list rendered as the plain-text copy that paging
// builds (the table drawn into the capture console at 120 columns, then
// escape sequences stripped), against writing the same cells one row per
// line with no layout, measured in the same run. Reported: milliseconds
// per list (target: under 100) and the ratio to the bare cells.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "render/answer_values.h"
#include "render/final.h"
#include "render/session_summaries.h"
#include "render/summary_primitives.h"

namespace {

using vorn_cli::FinalEnvelope;
using vorn_cli::JsonObject;
using vorn_cli::TextConsole;

constexpr int kSessions = 10000;

FinalEnvelope SessionList() {
  FinalEnvelope final;
  final.ok = true;
  final.code = "OK";
  final.data = JsonObject::object();
  JsonObject& sessions = final.data["sessions"] = JsonObject::array();
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back({{"session_id", "5f0c2a7e-3b1d-4c8e-9a64-" + std::to_string(100000000000 + i)},
                        {"state", i % 7 == 0 ? "CLOSED" : "OPEN"},
                        {"stage_goal", "MONITORED_COMMITTED"},
                        {"target_id", "web-frontend"},
                        {"created_at", 1709280309 + i},
                        {"updated_at", 1709280309000LL + i * 1000LL}});
  }
  final.data["count"] = kSessions;
  return final;
}

// The cells the table shows, without the table.
std::string BareCells(const FinalEnvelope& final) {
  using namespace vorn_cli::render;
  std::string out;
  for (const JsonObject& session : final.data["sessions"]) {
    out += format_cell(member(session, "session_id"));
    out += is_session_closed(session) ? " true " : " false ";
    out += format_cell(member(session, "stage_goal"));
    out += ' ';
    out += format_time(member(session, "created_at"));
    out += ' ';
    out += format_time(member(session, "updated_at"));
    out += '\n';
  }
  return out;
}

double SecondsPer(int rounds, auto&& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_SessionListPlainText(benchmark::State& state) {
  const FinalEnvelope final = SessionList();
  std::string sizing;
  const TextConsole terminal(&sizing, {120});
  double total = 0;
  std::int64_t renders = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string text = vorn_cli::render::detail::render_final_summary_as_plain_text(final, {}, terminal);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++renders;
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  const double per_render = total / static_cast<double>(renders);
  const double bare = SecondsPer(5, [&] { benchmark::DoNotOptimize(BareCells(final)); });
  state.counters["ms_per_list"] = per_render * 1e3;
  state.counters["bare_cells_ms"] = bare * 1e3;
  state.counters["ratio_vs_bare"] = per_render / bare;
  state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SessionListPlainText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
