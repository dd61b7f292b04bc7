/*
 * Holds the standard-output and standard-error consoles for the whole process, and renders a
 * daemon's final answer. render_final picks the target console and writes raw JSON when asked.
 * Otherwise it prints the error line for a failed answer and tries the pager only for ok, pageable
 * data on a terminal that allows one. The pager copy is the same summary drawn into a
 * string-backed TextConsole at the target's width and then stripped of ANSI sequences. When paging
 * is declined, the summary is drawn again directly on the console.
 */
#include "render/console.h"

#include <cstdio>
#include <string>

#include "render/pager.h"
#include "render/summaries_internal.h"

namespace vorn_cli {

// Function-local statics: each console is built on first use and lives until the process ends.
Console& stdout_console() {
  static TextConsole console(stdout);
  return console;
}

Console& stderr_console() {
  static TextConsole console(stderr);
  return console;
}

void render_progress(const ProgressEnvelope&) {}

namespace render {

void render_summary_or_details(const FinalEnvelope& final, Console& console,
                               const std::vector<ProgressEnvelope>& progress) {
  const bool drawn = render_data_summary(final.data, console, progress, final.ok);
  // The details panel appears only when no summary matched, the answer is ok and it has data. A
  // failed answer with no matching summary shows just its error line.
  if (!drawn && final.ok && !final.data.empty()) render_json_block("details", clean_for_display(final.data), console);
}

std::string render_final_summary_as_plain_text(const FinalEnvelope& final,
                                               const std::vector<ProgressEnvelope>& progress, const Console& console) {
  std::string buffer;
  // The copy is shown on the terminal `console` stands for, so text from
  // the answer is neutralised as it would be there.
  TextConsole capture(&buffer, {terminal_width(console), console.is_terminal()});
  render_summary_or_details(final, capture, progress);
  // strip_ansi removes the colour sequences the capture may have written, so the pager gets plain
  // text.
  return strip_ansi(buffer);
}

}  // namespace render

void render_final(const FinalEnvelope& final, bool raw, Console* console, const std::vector<ProgressEnvelope>* progress,
                  PagerMode pager) {
  if (raw) {
    Console& out = console != nullptr ? *console : stdout_console();
    out.write_raw(render::json_text_uncleaned(final.raw) + "\n");
    return;
  }
  // With no console given, ok answers go to stdout and failed ones to stderr.
  Console& out = console != nullptr ? *console : (final.ok ? stdout_console() : stderr_console());
  // A static empty vector, so `records` can always be a reference even when no progress was
  // passed.
  static const std::vector<ProgressEnvelope> kNone;
  const std::vector<ProgressEnvelope>& records = progress != nullptr ? *progress : kNone;
  if (!final.ok) {
    out.print("ERROR " + final.code + ": " + render::friendly_error_message(final), Style::kBoldRed);
  }
  // Failed answers never page. The text is rendered once here only to decide; if should_page_text
  // declines, the summary is drawn a second time below.
  if (final.ok && render::can_page_data(final.data) && render::terminal_allows_pager(out)) {
    const std::string text = render::render_final_summary_as_plain_text(final, records, out);
    if (render::should_page_text(text, out, pager)) {
      render::page_or_print_text(text, out);
      return;
    }
  }
  render::render_summary_or_details(final, out, records);
}

}  // namespace vorn_cli
