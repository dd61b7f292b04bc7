#pragma once

#include <filesystem>
#include <string_view>

#include "service/packets.h"

namespace vorn_policy::service {

// The requests the dispatcher answers from the resource tree itself:
// resources.list/check and list/show/check of targets, profiles, policies.
bool IsResourceRoute(std::string_view module, std::string_view action);

FinalResponse AnswerResourceRoute(const RequestFields& request, const std::filesystem::path& resources_dir);

}  // namespace vorn_policy::service
