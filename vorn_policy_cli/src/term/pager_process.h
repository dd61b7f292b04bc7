#pragma once

// Running the pager: the text goes to the chosen program's standard input
// and the client waits for it, with the interrupt key, a pager that stops
// reading and the terminal's modes taken care of. Single-threaded:
// send_to_pager changes the process's SIGINT and SIGPIPE dispositions and
// blocks SIGINT outside its waits while the pager runs, and puts all back
// before it returns.

#include <string_view>

#include "term/console.h"
#include "term/pager_command.h"

namespace vorn_cli::term {

// Runs `command` with `text` (invalid UTF-8 bytes as "?") on its standard
// input and waits for it; false only when it could not be started. A pager
// that stops reading, an error while writing or waiting, or the interrupt
// key ends it (SIGKILL when it still runs). Whenever the pager did not exit
// by itself (killed here or by a signal from elsewhere), the terminal modes
// saved before it started are put back and its alternate screen and keypad
// mode left. The pager's environment gains LESSCHARSET=utf-8 unless set,
// and LESSSECURE=1 for root through sudo.
bool send_to_pager(std::string_view text, const PagerCommand& command);

// Pages `text` through the chosen pager, or writes it to `console` as it
// is when there is none or it cannot start.
void page_or_print_text(std::string_view text, Console& console);

}  // namespace vorn_cli::term
