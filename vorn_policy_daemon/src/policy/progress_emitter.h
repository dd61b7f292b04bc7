#pragma once

// Where a request's progress records go while its bodies work through
// policies: the emitter a request binds to its stage, and the two ways a
// walk hands it on (held until the step is committed, or as a policy step's
// own callback). Runs on the request thread; an emitter is never shared
// between requests.

#include <functional>
#include <string_view>

#include "base/status.h"
#include "policy/policy_step.h"
#include "policy/step_journal.h"

namespace vorn_policy::policy {

// Bound to the request's stage for the whole request: (policy id, status,
// message). Its status is that of sending the record; an empty emitter
// accepts every record.
using ProgressEmitter =
    std::function<base::Status(std::string_view policy_id, std::string_view status, std::string_view message)>;

// The emitter's status; an unset emitter counts as a success.
base::Status EmitPolicyProgress(const ProgressEmitter& emitter, std::string_view policy_id, std::string_view status,
                                std::string_view message);

// The emitter with every record held in `journal` until what it reports is
// committed. Every walk sends its records through one.
ProgressEmitter HeldUntilCommitted(StepJournal& journal, const ProgressEmitter& emitter);

// The emitter as a policy step's progress callback: the request's stage is
// the step's action.
StageProgressCallback StepProgress(const ProgressEmitter& emitter);

}  // namespace vorn_policy::policy
