/*
 * Sends a request's progress records through its emitter in one of three forms: called directly,
 * deferred into a StepJournal until the step commits, or adapted to a policy step's callback by
 * dropping the stage argument. An unset emitter makes every record succeed without any call.
 */
#include "policy/progress_emitter.h"

#include <string>

namespace vorn_policy::policy {

base::Status EmitPolicyProgress(const ProgressEmitter& emitter, std::string_view policy_id, std::string_view status,
                                std::string_view message) {
  if (!emitter) return base::OkStatus();
  return emitter(policy_id, status, message);
}

ProgressEmitter HeldUntilCommitted(StepJournal& journal, const ProgressEmitter& emitter) {
  if (!emitter) return emitter;
  return [&journal, emitter](std::string_view policy_id, std::string_view status, std::string_view message) {
    // The texts are copied into the held call because it runs after the caller's views may have
    // died. The emitter's status is not seen here, so the record counts as sent at once.
    journal.Hold([emitter, policy = std::string(policy_id), status = std::string(status),
                  message = std::string(message)] { return emitter(policy, status, message); });
    return base::OkStatus();
  };
}

StageProgressCallback StepProgress(const ProgressEmitter& emitter) {
  return [&emitter](std::string_view, std::string_view policy_id, std::string_view status,
                    std::string_view message) { return EmitPolicyProgress(emitter, policy_id, status, message); };
}

}  // namespace vorn_policy::policy
