#pragma once

#include <vector>

#include "service/routes.h"

namespace vorn_policy::service {

// Every handler route the daemon answers; pairs without a row answer
// UNKNOWN_ACTION.
std::vector<HandlerRoute> BuildHandlerRoutes();

}  // namespace vorn_policy::service
