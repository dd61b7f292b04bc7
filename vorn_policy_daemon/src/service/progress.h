#pragma once

// The progress of a request that works through policies: every record given
// to an emitter or callback made here is sent on the request's connection as
// a progress packet and kept for the final's "progress" array, kept first so
// that a record the client never received still shows in the final.
//
// What is made here points into the request's own state (the record list,
// the connection): it is used on the request thread, and never outlives its
// request.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "policy/policy_step.h"
#include "policy/progress_emitter.h"

namespace vorn_policy::service {

// Sends the text of one packet on the request's connection.
using SendFunction = std::function<base::Status(std::string_view packet)>;

struct ProgressRecord {
  std::string stage;
  std::string policy_id;
  std::string status;
  std::string message;
};

using ProgressList = std::vector<ProgressRecord>;

using policy::ProgressEmitter;
using policy::StageProgressCallback;

policy::ProgressEmitter MakeProgressEmitter(std::string_view request_id, std::string_view stage, ProgressList* list,
                                    const SendFunction& send);

StageProgressCallback MakeStageProgressCallback(std::string_view request_id, ProgressList* list,
                                                const SendFunction* send);

// Adds "progress" to an object's data, unless a member of that name exists.
void AppendProgressArray(base::Json& data, const ProgressList& list);

}  // namespace vorn_policy::service
