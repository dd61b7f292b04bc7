/*
 * Builds the callbacks that report policy progress. Each call records a ProgressRecord in the
 * caller's list and sends a progress packet, and AppendProgressArray later copies the list into
 * the final data. The emitter fixes one stage, while the stage callback takes the stage on each
 * call.
 */
#include "service/progress.h"

#include <utility>

#include "service/packets.h"

namespace vorn_policy::service {

policy::ProgressEmitter MakeProgressEmitter(std::string_view request_id, std::string_view stage, ProgressList* list,
                                    const SendFunction& send) {
  // The ids and the stage are copied into the closure and send is captured by value, but list is
  // held as a pointer, so the list must outlive every call.
  return [request_id = std::string(request_id), stage = std::string(stage), list, send](
             std::string_view policy_id, std::string_view status, std::string_view message) -> base::Status {
    // Recorded before sending so an undelivered step still shows in the final.
    list->push_back(ProgressRecord{stage, std::string(policy_id), std::string(status), std::string(message)});
    return send(SerializeProgressPacket(request_id, stage, policy_id, status, message));
  };
}

StageProgressCallback MakeStageProgressCallback(std::string_view request_id, ProgressList* list,
                                                const SendFunction* send) {
  // Here send is a pointer too, so both *send and the list must outlive the callback.
  return [request_id = std::string(request_id), list, send](std::string_view stage, std::string_view policy_id,
                                                            std::string_view status,
                                                            std::string_view message) -> base::Status {
    list->push_back(
        ProgressRecord{std::string(stage), std::string(policy_id), std::string(status), std::string(message)});
    return (*send)(SerializeProgressPacket(request_id, stage, policy_id, status, message));
  };
}

void AppendProgressArray(base::Json& data, const ProgressList& list) {
  // Data that is not an object is left alone, and an existing progress member is kept rather than
  // replaced.
  if (!data.is_object() || data.contains("progress")) return;
  base::Json array = base::Json::array();
  for (const ProgressRecord& record : list) {
    base::Json item = base::Json::object();
    item["stage"] = record.stage;
    item["policy_id"] = record.policy_id;
    item["status"] = record.status;
    item["message"] = record.message;
    array.push_back(std::move(item));
  }
  data["progress"] = std::move(array);
}

}  // namespace vorn_policy::service
