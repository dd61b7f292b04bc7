#pragma once

// The summaries of the parameter exchange: an exported document, and an
// import's plan or result with its changes and progress. Called by the
// summary dispatch; single-threaded.

#include "protocol/envelope.h"
#include "term/console.h"

namespace vorn_cli::render {

void render_params_toml_summary(const Json& data, Console& console);
void render_params_import_summary(const Json& data, Console& console);
void render_parameter_change_details(const Json& policy_change, Console& console);

}  // namespace vorn_cli::render
