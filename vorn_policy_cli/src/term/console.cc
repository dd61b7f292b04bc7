/*
 * Console::write_text neutralises control characters and hands the result to write_raw.
 * TextConsole lays out every printed item into a string with layout, then either appends it to a
 * capture buffer or writes and flushes it to its stream. Size and colour are read again from the
 * environment and the terminal at each call. The first failed write is remembered in write_error_,
 * and every later write to the stream is dropped. The standard-output and standard-error consoles
 * are function-local statics made on first use.
 */
#include "term/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "text/case_map.h"
#include "text/controls.h"

namespace vorn_cli {
namespace {

// Only a whole positive decimal is accepted: from_chars must consume the entire value. So "80x",
// "", "0", "-5" and any number too large for int all give nullopt.
std::optional<int> positive_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::size_t length = std::strlen(value);
  int parsed = 0;
  const auto [end, ec] = std::from_chars(value, value + length, parsed);
  if (ec != std::errc() || end != value + length || parsed <= 0) return std::nullopt;
  return parsed;
}

// The common conventions: NO_COLOR set to any non-empty value turns colour
// off, and a dumb terminal has none. Read at each call, like the size.
bool colour_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  // Case is folded, so "DUMB" also turns colour off; an unset TERM keeps colour.
  return term == nullptr || text::to_lower(term) != "dumb";
}

std::optional<winsize> window_size(int fd) {
  winsize ws{};
  // A negative fd, or one that is not a terminal, makes the ioctl fail and gives nullopt.
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return ws;
}

}  // namespace

ConsoleSize query_terminal_size(int fd) {
  ConsoleSize size;
  const std::optional<int> columns = positive_env("COLUMNS");
  const std::optional<int> lines = positive_env("LINES");
  // The terminal is asked only when at least one variable is missing; a variable that is present
  // still overrides its own dimension below.
  if (!columns || !lines) {
    // The first descriptor whose ioctl succeeds ends the search, even when it reports zero columns
    // or rows; such a dimension keeps the 80 by 24 default.
    for (const int candidate : {fd, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      const std::optional<winsize> ws = window_size(candidate);
      if (!ws) continue;
      if (ws->ws_col > 0) size.width = ws->ws_col;
      if (ws->ws_row > 0) size.height = ws->ws_row;
      break;
    }
  }
  if (columns) size.width = *columns;
  if (lines) size.height = *lines;
  return size;
}

void Console::write_text(std::string_view text) { write_raw(text::neutralize_controls(text)); }

TextConsole::TextConsole(std::FILE* stream) : stream_(stream) {}

TextConsole::TextConsole(std::string* buffer, CaptureSettings settings) : buffer_(buffer), capture_(settings) {}

bool TextConsole::is_terminal() const { return stream_ != nullptr && ::isatty(::fileno(stream_)) == 1; }

ConsoleSize TextConsole::size() const {
  // A capture has the width it was made with and a fixed 24 lines.
  if (stream_ == nullptr) return {capture_.width, 24};
  return query_terminal_size(::fileno(stream_));
}

layout::Settings TextConsole::settings() const {
  // Colour needs both a terminal and the environment's consent. The width comes from size(), so
  // COLUMNS applies to the layout too.
  return {size().width, is_terminal() && colour_wanted()};
}

void TextConsole::emit(std::string_view text) {
  if (buffer_ != nullptr) {
    *buffer_ += text;
    return;
  }
  // After one failure nothing more reaches the stream, so a closed pipe costs one failed write
  // rather than one per line.
  if (write_error_ != 0) return;
  // errno is cleared first, so a failure that sets none is recorded as EIO rather than as a stale
  // value.
  errno = 0;
  // Flushing after every item makes output appear at once and makes a write error show up at this
  // call.
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() || std::fflush(stream_) != 0) {
    write_error_ = errno != 0 ? errno : EIO;
  }
}

template <typename Draw>
void TextConsole::draw(Draw draw_into) {
  const layout::Settings drawn = settings();
  // A capture is drawn in place: a paged list is built whole in memory.
  if (buffer_ != nullptr) {
    draw_into(*buffer_, drawn);
    return;
  }
  // On a stream the whole item is laid out first, so each item is a single fwrite and flush.
  std::string out;
  draw_into(out, drawn);
  emit(out);
}

void TextConsole::print(std::string_view line, Style style) {
  draw([&](std::string& out, const layout::Settings& s) { layout::draw_line(out, line, style, s); });
}

void TextConsole::print(const Table& table) {
  draw([&](std::string& out, const layout::Settings& s) { layout::draw_table(out, table, s); });
}

void TextConsole::print(const Panel& panel) {
  draw([&](std::string& out, const layout::Settings& s) { layout::draw_panel(out, panel, s); });
}

void TextConsole::print(const Tree& tree) {
  draw([&](std::string& out, const layout::Settings& s) { layout::draw_tree(out, tree, s); });
}

void TextConsole::write_raw(std::string_view text) { emit(text); }

namespace {

TextConsole& stdout_text_console() {
  static TextConsole console(stdout);
  return console;
}

}  // namespace

Console& stdout_console() { return stdout_text_console(); }

// Goes through the concrete type because write_error is not part of Console.
int stdout_write_error() { return stdout_text_console().write_error(); }

Console& stderr_console() {
  static TextConsole console(stderr);
  return console;
}

}  // namespace vorn_cli
