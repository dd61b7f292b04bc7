#pragma once

// The summary of a session-create plan or result: the bound policies, and
// the parameter conflicts or automatic adjustments the daemon found.
// Called by the summary dispatch; single-threaded.

#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "term/console.h"

namespace vorn_cli::render {

std::string conflict_reason(const Json& item);
std::string adjustment_reason(const Json& item);

struct ParameterRow {
  std::string parameter;
  std::string left;
  std::string right;
};
// The parameters whose values differ, in byte order of their names; one
// row of the two whole values when none differs or they are no objects.
std::vector<ParameterRow> conflict_parameter_rows(const Json& existing, const Json& requested);
void render_conflict_parameter_table(const Json& conflicts, Console& console);
void render_session_create_adjustments(const Json& adjustments, Console& console);
void render_session_create_summary(const Json& data, Console& console);

}  // namespace vorn_cli::render
