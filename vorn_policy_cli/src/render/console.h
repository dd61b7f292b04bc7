#pragma once

// The client's one entry into rendering: a final answer of the daemon, with
// the progress records collected before it, becomes terminal output.
// Single-threaded, like the whole client.
//
// A failed answer shows one "ERROR <code>: <message>" line in bold red,
// then the failure summary its data fits, if any. An ok answer shows the
// summary its data fits, else its data as a "details" JSON panel. An ok
// session or event list on a terminal (TERM not empty, unknown or dumb; CI
// not set) is paged as plain text when the pager mode asks for it.

#include <vector>

#include "protocol/envelope.h"
#include "render/terminal.h"

namespace vorn_cli {

enum class PagerMode { kAuto, kAlways, kNever };

// The consoles on standard output and standard error, made on first use and
// kept for the whole process. Prompts and plain lines of the commands go
// through them too.
Console& stdout_console();
Console& stderr_console();

// The live-progress hook of an exchange: prints nothing.
void render_progress(const ProgressEnvelope& progress);

// Never ends the process and never sets the exit status. With no console
// given an ok answer goes to standard output and a failed one to standard
// error. With `raw` the whole final packet is written as indented JSON to
// the given console, else to standard output.
void render_final(const FinalEnvelope& final, bool raw, Console* console = nullptr,
                  const std::vector<ProgressEnvelope>* progress = nullptr, PagerMode pager = PagerMode::kNever);

}  // namespace vorn_cli
