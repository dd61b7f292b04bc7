#pragma once

// Progress as the operator reads it: the records of the exchange and the
// "progress" list of an answer alike, the last record of each stage and
// policy, and their messages cleaned of the script runner's wording. Called
// by the summaries of this area and their tests; single-threaded.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/envelope.h"
#include "term/console.h"

namespace vorn_cli::render {

// A progress envelope from the exchange, or an element of the "progress"
// array of an answer (any JSON value; only objects are progress records).
using ProgressRow = std::variant<const ProgressEnvelope*, const Json*>;

struct ProgressFields {
  std::string stage;
  std::string policy_id;
  std::string status;
  std::string message;
};

std::vector<ProgressRow> progress_rows(const std::vector<ProgressEnvelope>& envelopes);
std::vector<ProgressRow> progress_rows(const Json& array);

ProgressFields progress_fields(const ProgressRow& row);
// The last record of each (stage, policy) pair, where the pair first stood.
std::vector<ProgressRow> final_progress_rows(const std::vector<ProgressRow>& rows);
void render_progress_table(const std::vector<ProgressRow>& rows, Console& console);
std::string clean_progress_message(std::string_view message, std::optional<std::string_view> stage = std::nullopt,
                                   std::optional<std::string_view> status = std::nullopt);
std::string progress_result_message(std::string_view stage, std::string_view status, std::string_view message);
std::string session_action_from_progress(const std::vector<ProgressRow>& rows);

}  // namespace vorn_cli::render
