#include "service/resource_routes.h"

#include <fmt/format.h>

namespace vorn_policy::service {

bool IsResourceRoute(std::string_view, std::string_view) { return false; }

FinalResponse AnswerResourceRoute(const RequestFields& request, const std::filesystem::path&) {
  return MakeErrorResponse(request.id, "UNKNOWN_ACTION",
                           fmt::format("unknown module/action: {}/{}", request.module, request.action));
}

}  // namespace vorn_policy::service
