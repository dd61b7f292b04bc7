#include "service/session_list_route.h"

#include <fmt/format.h>

namespace vorn_policy::service {

base::Result<std::int64_t> ReadPageSize(const base::Json&) { return base::Result<std::int64_t>::Ok(-1); }

FinalResponse AnswerSessionsList(const RequestFields& request, store::Store*) {
  return MakeErrorResponse(request.id, "UNKNOWN_ACTION",
                           fmt::format("unknown module/action: {}/{}", request.module, request.action));
}

}  // namespace vorn_policy::service
