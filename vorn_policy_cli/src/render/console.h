#pragma once

// The client's one entry into rendering: a final answer of the daemon, with
// the progress records collected before it, becomes terminal output.
// Single-threaded, like the whole client.

#include <vector>

#include "models/envelope.h"

namespace vorn_cli {

class Console;

enum class PagerMode { kAuto, kAlways, kNever };

// The live-progress hook of an exchange: prints nothing.
void render_progress(const ProgressEnvelope& progress);

// Never ends the process and never sets the exit status. With no console
// given an ok answer goes to standard output and a failed one to standard
// error.
void render_final(const FinalEnvelope& final, bool raw, Console* console = nullptr,
                  const std::vector<ProgressEnvelope>* progress = nullptr,
                  PagerMode pager = PagerMode::kNever);

}  // namespace vorn_cli
