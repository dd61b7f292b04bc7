#include "service/session_results.h"

#include <utility>

namespace vorn_policy::service {

namespace {

// A fresh record of type R with only the failure fields set.
template <typename R>
void ResetToFailure(R& result, std::string session_id, std::string code, std::string message) {
  result = R{};
  result.ok = false;
  result.code = std::move(code);
  result.message = std::move(message);
  result.session_id = std::move(session_id);
}

}  // namespace

void SetSessionStageFailure(SessionStageResult& result, std::string session_id, std::string code,
                            std::string message) {
  ResetToFailure(result, std::move(session_id), std::move(code), std::move(message));
}

void SetSessionVerifyFailure(SessionVerifyResult& result, std::string session_id, std::string code,
                             std::string message) {
  ResetToFailure(result, std::move(session_id), std::move(code), std::move(message));
}

void SetSessionCommitFailure(SessionCommitResult& result, std::string session_id, std::string code,
                             std::string message) {
  ResetToFailure(result, std::move(session_id), std::move(code), std::move(message));
}

void SetSessionMonitorFailure(SessionMonitorResult& result, std::string session_id, std::string code,
                              std::string message) {
  ResetToFailure(result, std::move(session_id), std::move(code), std::move(message));
}

void SetSessionCloseFailure(SessionCloseResult& result, std::string session_id, std::string code,
                            std::string message) {
  ResetToFailure(result, std::move(session_id), std::move(code), std::move(message));
}

}  // namespace vorn_policy::service
