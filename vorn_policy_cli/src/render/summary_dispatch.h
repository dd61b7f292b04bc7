#pragma once

// The choice of summary for an answer by the shape of its data, the first
// rule that fits winning; one table of rules for ok answers and one for
// failed ones. Called by final rendering; single-threaded.

#include <vector>

#include "protocol/envelope.h"
#include "term/console.h"

namespace vorn_cli::render {

// Whether a summary was drawn; for `ok` false, that of the failure summary.
bool render_data_summary(const Json& data, Console& console, const std::vector<ProgressEnvelope>& progress, bool ok);
bool render_error_data_summary(const Json& data, Console& console);

}  // namespace vorn_cli::render
