#pragma once

// The client's one entry into rendering: a final answer of the daemon, with
// the progress records collected before it, becomes terminal output.
// Single-threaded, like the whole client.
//
// A failed answer shows one "ERROR <code>: <message>" line in bold red,
// then the failure summary its data fits, if any. An ok answer shows the
// summary its data fits, else its data as a "details" JSON panel. An ok
// session or event list on a terminal is paged as plain text when the
// pager mode asks for it (paging.h).

#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "render/paging.h"
#include "term/console.h"

namespace vorn_cli {

// The live-progress hook of an exchange: prints nothing.
void render_progress(const ProgressEnvelope& progress);

// Never ends the process and never sets the exit status. With no console
// given an ok answer goes to standard output and a failed one to standard
// error. With `raw` the whole final packet is written as indented JSON to
// the given console, else to standard output.
void render_final(const FinalEnvelope& final, bool raw, Console* console = nullptr,
                  const std::vector<ProgressEnvelope>* progress = nullptr, PagerMode pager = PagerMode::kNever);

namespace render::detail {

// The text of the error line after its code.
std::string friendly_error_message(const FinalEnvelope& final);
// The summary of the answer, else for an ok answer with data the "details"
// panel of its cleaned data.
void render_summary_or_details(const FinalEnvelope& final, Console& console,
                               const std::vector<ProgressEnvelope>& progress);
// What the summary looks like on `console`, as uncoloured text: the copy
// that goes to the pager.
std::string render_final_summary_as_plain_text(const FinalEnvelope& final,
                                               const std::vector<ProgressEnvelope>& progress, const Console& console);

}  // namespace render::detail
}  // namespace vorn_cli
