#pragma once

// The confirmation prompt of the plan flows. Single-threaded: reads one
// line of standard input.

#include <string_view>

#include "term/console.h"

namespace vorn_cli {

// Writes `prompt` on `console` and reads one answer line from standard
// input; only "y" or "yes" (any case, white space around it ignored) is
// consent. The end of standard input is a refusal.
bool ask_confirmation(std::string_view prompt, Console& console);
bool is_consent(std::string_view answer);

}  // namespace vorn_cli
