#pragma once

// The pieces every summary is made of: tables and their cells, JSON and
// text panels, the one-row summary table, times and counts as the operator
// reads them. Called by the summaries of this area and their tests.
//
// Every summary reads `data` leniently (answer_values.h), prints only on
// the console it is given and never fails on the daemon's data. Titles and
// column names are English, verdict lines and notes Chinese; every text of
// a summary is shown to the operator exactly as written. Single-threaded,
// like the consoles they print on.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/envelope.h"
#include "term/console.h"

namespace vorn_cli::render {

// Every table of the client is made here (layout in term/layout.h).
Table make_table(std::string title, std::vector<std::string> columns);
// One row of format_cell of each value, in order.
void add_row(Table& table, const std::vector<Json>& values);
// "-" for null, true/false, the number text, a string unchanged, any other
// value as the indented JSON text of its cleaned copy.
std::string format_cell(const Json& value);

void render_json_block(const std::string& title, const Json& value, Console& console);
// The text without its trailing white space, or "-" when nothing remains.
void render_text_block(const std::string& title, std::string_view text, Console& console);

// "-" when the member is missing or null, else its text.
std::string resource_label(const Json& item, std::string_view key);
std::size_t count_items(const Json& value);

// One row under the names of the members of `values` that are neither
// hidden nor null; nothing at all when none is left.
void render_summary_table(const std::string& title, const Json& values, Console& console);

// Local time "%Y-%m-%d %H:%M:%S" of seconds, or of milliseconds from 1e12
// on; "-" for null; the value's own text when it is no time.
std::string format_time(const Json& value);

std::string policy_count_text(const Json& count, std::string_view label);
// The per-outcome counts of a session action as one Chinese sentence.
std::string format_action_counts(const Json& counts, std::string_view action);

}  // namespace vorn_cli::render
