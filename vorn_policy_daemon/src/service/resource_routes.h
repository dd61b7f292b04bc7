#pragma once

// The resource requests, which read the resource tree and nothing else: no
// store, no script, no policy runtime mutex. No request answers from a tree
// with issues; each answers RESOURCE_CHECK_FAILED with the issues instead.
//
// Runs on the request thread, while the monitor thread may be loading the
// same tree; the loaders allow that.

#include <filesystem>
#include <string_view>

#include "service/packets.h"

namespace vorn_policy::service {

// The answer of a resource request (resources.list/check and list/show/check
// of targets, profiles and policies; their rows name the pairs), read from
// the resource tree as it is now: nothing is cached between requests.
FinalResponse AnswerResourceRoute(const RequestFields& request, const std::filesystem::path& resources_dir);

}  // namespace vorn_policy::service
