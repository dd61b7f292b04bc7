/*
 * Renders a daemon's final answer: raw JSON, a bold red error line, a paged plain-text copy, or
 * the matching summary or a details panel. Its helpers in render::detail are
 * friendly_error_message, which chooses the error text, render_summary_or_details, and the
 * plain-text capture used for paging. render_final chooses the console and prints the error line
 * first. It pages only ok, pageable data on a terminal that allows it, and otherwise draws the
 * summary directly.
 */
#include "render/final.h"

#include "render/answer_values.h"
#include "render/json_display.h"
#include "render/summary_dispatch.h"
#include "render/summary_primitives.h"
#include "term/ansi.h"
#include "term/pager_process.h"

namespace vorn_cli {

void render_progress(const ProgressEnvelope&) {}

namespace render::detail {

// The code is checked first, so CONFIRMATION_REQUIRED wins even when conflicts are present; any
// other answer falls back to the daemon's own message.
std::string friendly_error_message(const FinalEnvelope& final) {
  if (final.code == "CONFIRMATION_REQUIRED")
    return "session create needs confirmation for automatic parameter adjustment";
  // is_set means an empty conflicts array does not count, so the daemon's message is kept.
  if (final.data.is_object() && is_set(member(final.data, "conflicts"))) {
    return "session not created because requested parameters conflict with an existing open session";
  }
  return final.message;
}

void render_summary_or_details(const FinalEnvelope& final, Console& console,
                               const std::vector<ProgressEnvelope>& progress) {
  const bool drawn = render_data_summary(final.data, console, progress, final.ok);
  if (!drawn && final.ok && !final.data.empty()) render_json_block("details", clean_for_display(final.data), console);
}

std::string render_final_summary_as_plain_text(const FinalEnvelope& final,
                                               const std::vector<ProgressEnvelope>& progress, const Console& console) {
  std::string buffer;
  // The capture takes the target console's width so the paged tables are as wide as the terminal;
  // strip_ansi then removes the colour codes.
  TextConsole capture(&buffer, {terminal_width(console)});
  render_summary_or_details(final, capture, progress);
  return term::strip_ansi(buffer);
}

}  // namespace render::detail

void render_final(const FinalEnvelope& final, bool raw, Console* console, const std::vector<ProgressEnvelope>* progress,
                  PagerMode pager) {
  if (raw) {
    Console& out = console != nullptr ? *console : stdout_console();
    out.write_raw(render::json_text_uncleaned(final.raw) + "\n");
    return;
  }
  // With no console given, ok answers go to stdout and failed ones to stderr; `kNone` lets
  // `records` stay a reference when no progress was passed.
  Console& out = console != nullptr ? *console : (final.ok ? stdout_console() : stderr_console());
  static const std::vector<ProgressEnvelope> kNone;
  const std::vector<ProgressEnvelope>& records = progress != nullptr ? *progress : kNone;
  if (!final.ok) {
    out.print("ERROR " + final.code + ": " + render::detail::friendly_error_message(final), Style::kBoldRed);
  }
  // Failed answers never page. When should_page_text declines, the captured text is dropped and
  // the summary is drawn again below.
  if (final.ok && render::can_page_data(final.data) && render::terminal_allows_pager(out)) {
    const std::string text = render::detail::render_final_summary_as_plain_text(final, records, out);
    if (render::should_page_text(text, out, pager)) {
      term::page_or_print_text(text, out);
      return;
    }
  }
  render::detail::render_summary_or_details(final, out, records);
}

}  // namespace vorn_cli
