#pragma once

// Consoles: where the client prints. A console prints plain lines in a
// style, tables, panels and trees, writes text as it is, and knows whether
// it is a terminal and how large it is. TextConsole draws on a standard
// stream or into a string (the capture console of the plain-text copy);
// tests put a recording console of their own in its place.
//
// Control characters in the printed texts are shown as visible text
// ("\x1b") wherever the output goes, so that a message from a policy
// script cannot drive the operator's terminal, now or when a file or pipe
// it went to is shown later. On a terminal styles become SGR sequences,
// unless NO_COLOR is set to anything but "" or TERM is "dumb"; off a
// terminal nothing is styled.
//
// Single-threaded, like the whole client.

#include <cstdio>
#include <string>
#include <string_view>

#include "term/layout.h"
#include "term/widgets.h"

namespace vorn_cli {

struct ConsoleSize {
  int width = 80;
  int height = 24;
};

class Console {
 public:
  virtual ~Console() = default;

  virtual bool is_terminal() const = 0;
  virtual ConsoleSize size() const = 0;

  // One line, never wrapped, then a line end.
  virtual void print(std::string_view line, Style style = Style::kNone) = 0;
  virtual void print(const Table& table) = 0;
  virtual void print(const Panel& panel) = 0;
  virtual void print(const Tree& tree) = 0;

  // `text` exactly as given, no line end added, no style; then flushed.
  // For prompts, documents and the plain-text copy, whose controls are
  // already neutralised.
  virtual void write_raw(std::string_view text) = 0;

  // `text` as write_raw writes it, but with control characters shown as
  // text: answer text shown as it is, with no layout.
  void write_text(std::string_view text);
};

// The terminal size query: COLUMNS and LINES when they hold positive
// numbers, else the size of the first terminal among `fd`, standard input,
// output and error, else 80 columns and 24 lines; each dimension on its own.
ConsoleSize query_terminal_size(int fd);

class TextConsole : public Console {
 public:
  // Draws on `stream` (not owned). Terminal detection, colour and size
  // follow the stream, read at each call.
  explicit TextConsole(std::FILE* stream);

  struct CaptureSettings {
    int width = 80;
  };
  // Draws into `buffer` (not owned): never a terminal, no colour.
  TextConsole(std::string* buffer, CaptureSettings settings);

  bool is_terminal() const override;
  ConsoleSize size() const override;
  void print(std::string_view line, Style style = Style::kNone) override;
  void print(const Table& table) override;
  void print(const Panel& panel) override;
  void print(const Tree& tree) override;
  void write_raw(std::string_view text) override;

  // True once a write to the stream failed (a closed pipe, a full disk);
  // output after that is dropped.
  bool write_failed() const { return write_error_ != 0; }
  // The errno of that failed write; 0 while none failed.
  int write_error() const { return write_error_; }

 private:
  layout::Settings settings() const;
  void emit(std::string_view text);
  template <typename Draw>
  void draw(Draw draw_into);

  std::FILE* stream_ = nullptr;
  std::string* buffer_ = nullptr;
  CaptureSettings capture_;
  int write_error_ = 0;
};

// The consoles on standard output and standard error, made on first use and
// kept for the whole process: answers, prompts and plain lines of the
// commands all go through them.
Console& stdout_console();
Console& stderr_console();
// The errno of the first failed write through stdout_console(); 0 while
// none failed.
int stdout_write_error();

}  // namespace vorn_cli
