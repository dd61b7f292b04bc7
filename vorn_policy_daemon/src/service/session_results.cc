/*
 * Defines the stage and close failure setters. Both hand their arguments to
 * ResetSessionResultToFailure, so every early exit resets its record in the same way.
 */
#include "service/session_results.h"

#include <utility>

namespace vorn_policy::service {

void SetSessionStageFailure(SessionStageResult& result, std::string session_id, std::string_view code,
                            std::string message) {
  ResetSessionResultToFailure(result, std::move(session_id), std::move(code), std::move(message));
}

void SetSessionCloseFailure(SessionCloseResult& result, std::string session_id, std::string_view code,
                            std::string message) {
  ResetSessionResultToFailure(result, std::move(session_id), std::move(code), std::move(message));
}

}  // namespace vorn_policy::service
