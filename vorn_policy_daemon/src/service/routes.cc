/*
 * Answers from a fixed list which module/action pairs take the policy runtime mutex. It finds
 * handler routes through a hash index over the rows that BuildHandlerRoutes returns, built on the
 * first FindHandlerRoute call.
 */
#include "service/routes.h"

#include <array>
#include <string>
#include <unordered_map>

#include "service/handler_routes.h"

namespace vorn_policy::service {
namespace {

struct LockPair {
  std::string_view module;
  std::string_view action;
};

// Lookup is a linear scan of these sixteen entries, so order only affects how soon a match is
// found; a pair missing here runs without the mutex.
constexpr std::array<LockPair, 16> kLockPairs{{
    {"sessions", "create"},
    {"sessions", "pre_check"},
    {"sessions", "backup"},
    {"sessions", "apply"},
    {"sessions", "verify"},
    {"sessions", "commit"},
    {"sessions", "monitor"},
    {"sessions", "rollback"},
    {"sessions", "close"},
    {"sessions", "query"},
    {"sessions", "import_params"},
    {"policies", "query"},
    {"policies", "import_params"},
    {"policies", "monitor"},
    {"profiles", "query"},
    {"targets", "query"},
}};

std::string RouteKey(std::string_view module, std::string_view action) {
  std::string key;
  key.reserve(module.size() + action.size() + 1);
  key.append(module);
  // NUL cannot occur in a parsed module or action, so keys never collide.
  key.push_back('\0');
  key.append(action);
  return key;
}

class HandlerRouteTable {
 public:
  // routes_ is filled before the loop, and the map's pointers into it stay valid because the
  // vector is never changed. A duplicated pair keeps its first row.
  HandlerRouteTable() : routes_(BuildHandlerRoutes()) {
    for (const HandlerRoute& route : routes_) index_.emplace(RouteKey(route.module, route.action), &route);
  }
  const HandlerRoute* Find(std::string_view module, std::string_view action) const {
    auto it = index_.find(RouteKey(module, action));
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  std::vector<HandlerRoute> routes_;
  std::unordered_map<std::string, const HandlerRoute*> index_;
};

}  // namespace

bool NeedsPolicyRuntimeLock(std::string_view module, std::string_view action) {
  for (const LockPair& pair : kLockPairs) {
    if (pair.module == module && pair.action == action) return true;
  }
  return false;
}

const HandlerRoute* FindHandlerRoute(std::string_view module, std::string_view action) {
  // Built once on first use and only read afterwards.
  static const HandlerRouteTable table;
  return table.Find(module, action);
}

}  // namespace vorn_policy::service
