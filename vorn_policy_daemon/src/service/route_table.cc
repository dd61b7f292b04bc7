/*
 * Builds the daemon's route rows once, indexes them by module and action, and answers lookups
 * against that index. Resource rows and sessions.list call their own answerers directly. Every
 * other row goes through HandlerAnswer, which pairs a reader, one of the small body adapters below
 * and a view, so each adapter only forwards the RouteCall fields its run function takes. The rows
 * live in a function-local static RouteIndex, created on the first call of RouteTable, FindRoute
 * or NeedsPolicyRuntimeLock. Its map points into its own vector, which is never changed after
 * construction, so those pointers stay valid for the rest of the process.
 */
#include "service/route_table.h"

#include <string>
#include <unordered_map>

#include "service/params_readers.h"
#include "service/params_views.h"
#include "service/query_views.h"
#include "service/resource_routes.h"
#include "service/session_list_route.h"
#include "service/session_readers.h"
#include "service/session_views.h"
#include "service/status_views.h"
#include "service/view_readers.h"
#include "params/params_export.h"
#include "params/params_import.h"
#include "params/policy_params_import.h"
#include "sessions/session_close.h"
#include "sessions/session_create.h"
#include "sessions/session_rollback.h"
#include "sessions/session_stages.h"

namespace vorn_policy::service {
namespace {

using events::EventsListOptions;
using events::EventsPage;
using params::ParamsExportOptions;
using params::ParamsExportResult;
using params::ParamsImportResult;
using params::PolicyImportParamsOptions;
using policies::PolicyMonitorResult;
using policies::PolicyQueryResult;
using policies::PolicyStatusResult;
using queries::ProfileQueryResult;
using sessions::SessionCloseOptions;
using sessions::SessionCloseResult;
using sessions::SessionCommitResult;
using sessions::SessionCreateOptions;
using sessions::SessionCreateResult;
using params::SessionImportParamsOptions;
using sessions::SessionMonitorResult;
using queries::SessionQueryResult;
using sessions::SessionRollbackOptions;
using sessions::SessionStageResult;
using sessions::SessionStatusResult;
using sessions::SessionVerifyResult;
using queries::TargetQueryResult;

// Resource rows never mark a request rejected; any error comes back inside the final that
// AnswerResourceRoute builds. Only the request and resources_dir are read, so call.store may be
// null here, which matches uses_store false in ResourceRow.
RouteAnswer AnswerResourceRequest(const RouteCall& call) {
  return RouteAnswer{false, AnswerResourceRoute(call.request, call.resources_dir)};
}

// The sessions.list row keeps uses_store at its default true, so the dispatcher supplies a store.
// It takes no lock and reports no progress, and rejected is always false because there is no
// options reader.
RouteAnswer AnswerSessionsListRequest(const RouteCall& call) {
  return RouteAnswer{false, AnswerSessionsList(call.request, call.store)};
}

// The bodies, with the arguments each takes from the call.
void CreateBody(SessionCreateResult& r, const RouteCall& c, SessionCreateOptions& o) {
  // Create is the only session body that takes no emitter. Its row leaves progress at kNone, so
  // call.emitter is not set for it and must not be dereferenced.
  sessions::RunSessionCreate(r, c.resources_dir, *c.store, o);
}
void PreCheckBody(SessionStageResult& r, const RouteCall& c, std::string& id) {
  // The stage bodies dereference c.emitter, which RouteCall sets only for kStage routes. Every row
  // that uses PreCheckBody, BackupBody, ApplyBody, VerifyBody, CommitBody, MonitorBody,
  // RollbackBody, CloseBody or PolicyMonitorBody is declared with ProgressMode::kStage, and moving
  // such a row to another mode would pass a null emitter here.
  sessions::RunSessionPreCheck(r, c.resources_dir, *c.store, id, *c.emitter);
}
void BackupBody(SessionStageResult& r, const RouteCall& c, std::string& id) {
  sessions::RunSessionBackup(r, c.resources_dir, *c.store, id, *c.emitter);
}
void ApplyBody(SessionStageResult& r, const RouteCall& c, std::string& id) {
  sessions::RunSessionApply(r, c.resources_dir, *c.store, id, *c.emitter);
}
void VerifyBody(SessionVerifyResult& r, const RouteCall& c, std::string& id) {
  sessions::RunSessionVerify(r, c.resources_dir, *c.store, id, *c.emitter);
}
void CommitBody(SessionCommitResult& r, const RouteCall& c, std::string& id) {
  sessions::RunSessionCommit(r, c.resources_dir, *c.store, id, *c.emitter);
}
void MonitorBody(SessionMonitorResult& r, const RouteCall& c, std::string& id) {
  // Monitor, rollback and close also receive monitor_running, which is the dispatcher's view of
  // whether the scheduler runs. Their rows set wake, so after_body wakes the scheduler once this
  // body returns.
  sessions::RunSessionMonitor(r, c.resources_dir, *c.store, id, c.monitor_running, *c.emitter);
}
void RollbackBody(SessionStageResult& r, const RouteCall& c, SessionRollbackOptions& o) {
  sessions::RunSessionRollback(r, c.resources_dir, *c.store, o, c.monitor_running, *c.emitter);
}
void CloseBody(SessionCloseResult& r, const RouteCall& c, SessionCloseOptions& o) {
  sessions::RunSessionClose(r, c.resources_dir, *c.store, o, c.monitor_running, *c.emitter);
}
void SessionExportParamsBody(ParamsExportResult& r, const RouteCall& c, ParamsExportOptions& o) {
  // Exports take no lock and no progress callback; they get only the store and the resource tree.
  params::RunSessionExportParams(r, c.resources_dir, *c.store, o);
}
void PolicyExportParamsBody(ParamsExportResult& r, const RouteCall& c, std::string& policy_id) {
  params::RunPolicyExportParams(r, c.resources_dir, *c.store, policy_id);
}
// The imports learn from the dispatcher, not the request, whether the
// monitor scheduler runs.
void SessionImportParamsBody(ParamsImportResult& r, const RouteCall& c, SessionImportParamsOptions& o) {
  // Overwrites whatever value the options reader left in this field, so the import sees the
  // dispatcher's scheduler state.
  o.monitor_running = c.monitor_running;
  // c.stage_callback is set only for kPerCall routes, and both import rows are kPerCall; the body
  // names the stage of each step itself.
  params::RunSessionImportParams(r, c.resources_dir, *c.store, o, *c.stage_callback);
}
void PolicyImportParamsBody(ParamsImportResult& r, const RouteCall& c, PolicyImportParamsOptions& o) {
  o.monitor_running = c.monitor_running;
  params::RunPolicyImportParams(r, c.resources_dir, *c.store, o, *c.stage_callback);
}
void SessionStatusBody(SessionStatusResult& r, const RouteCall& c, std::string& id) {
  // Status reads only the store, with neither the resource tree nor a callback, and its row takes
  // no lock, unlike the query rows, which load resources under the mutex.
  sessions::RunSessionStatus(r, *c.store, id);
}
void SessionQueryBody(SessionQueryResult& r, const RouteCall& c, std::string& id) {
  queries::RunSessionQuery(r, c.resources_dir, *c.store, id);
}
void PolicyStatusBody(PolicyStatusResult& r, const RouteCall& c, std::string& id) {
  policies::RunPolicyStatus(r, *c.store, id);
}
void PolicyQueryBody(PolicyQueryResult& r, const RouteCall& c, std::string& id) {
  policies::RunPolicyQuery(r, c.resources_dir, *c.store, id);
}
void PolicyMonitorBody(PolicyMonitorResult& r, const RouteCall& c, std::string& id) {
  policies::RunPolicyMonitor(r, c.resources_dir, *c.store, id, *c.emitter);
}
void ProfileQueryBody(ProfileQueryResult& r, const RouteCall& c, std::string& id) {
  queries::RunProfileQuery(r, c.resources_dir, *c.store, id);
}
void TargetQueryBody(TargetQueryResult& r, const RouteCall& c, std::string& id) {
  queries::RunTargetQuery(r, c.resources_dir, *c.store, id);
}
void EventsListBody(EventsPage& r, const RouteCall& c, EventsListOptions& o) {
  // Events list needs only the store and the options, and its row takes no lock.
  events::RunEventsList(r, *c.store, o);
}

// A resource request: answered from the resource tree as it is now, with
// neither the store nor the mutex.
Route ResourceRow(std::string_view module, std::string_view action) {
  // Leaves lock false, progress kNone and wake false at their defaults, so the dispatcher answers
  // these rows without the mutex, a callback or a scheduler wake.
  return Route{.module = module, .action = action, .uses_store = false, .answer = AnswerResourceRequest};
}

// The vector's order is the order RouteTable returns; lookups do not depend on it. If two rows
// shared a module/action pair, the index would keep the first, and the later row would be listed
// but never found.
std::vector<Route> BuildRoutes() {
  // Sixteen rows set lock: the nine session steps from create to close, sessions.query, both
  // import_params rows, policies.query, policies.monitor, profiles.query and targets.query. For
  // example, sessions.apply takes the mutex, reports through an emitter bound to the stage apply,
  // runs ApplyBody and answers with BuildStageActionView. A refused read returns before the body
  // runs, so after_body is skipped.
  return {
      ResourceRow("resources", "list"),
      ResourceRow("resources", "check"),
      ResourceRow("targets", "list"),
      ResourceRow("targets", "show"),
      ResourceRow("targets", "check"),
      ResourceRow("profiles", "list"),
      ResourceRow("profiles", "show"),
      ResourceRow("profiles", "check"),
      ResourceRow("policies", "list"),
      ResourceRow("policies", "show"),
      ResourceRow("policies", "check"),
      {.module = "sessions", .action = "list", .answer = AnswerSessionsListRequest},
      {.module = "sessions",
       .action = "create",
       .lock = true,
       .answer = HandlerAnswer<SessionCreateOptions, SessionCreateResult>(ParseSessionCreateOptions, CreateBody,
                                                                          BuildSessionCreateView)},
      {.module = "sessions",
       .action = "pre_check",
       .lock = true,
       .progress = ProgressMode::kStage,
       .stage = "pre_check",
       .answer = HandlerAnswer<std::string, SessionStageResult>(ParseSessionPreCheckOptions, PreCheckBody,
                                                                BuildStageActionView)},
      {.module = "sessions",
       .action = "backup",
       .lock = true,
       .progress = ProgressMode::kStage,
       .stage = "backup",
       .answer = HandlerAnswer<std::string, SessionStageResult>(ParseSessionBackupOptions, BackupBody,
                                                                BuildStageActionView)},
      {.module = "sessions",
       .action = "apply",
       .lock = true,
       .progress = ProgressMode::kStage,
       .stage = "apply",
       .answer = HandlerAnswer<std::string, SessionStageResult>(ParseSessionApplyOptions, ApplyBody,
                                                                BuildStageActionView)},
      {.module = "sessions",
       .action = "verify",
       .lock = true,
       .progress = ProgressMode::kStage,
       .stage = "verify",
       .answer = HandlerAnswer<std::string, SessionVerifyResult>(ParseSessionVerifyOptions, VerifyBody,
                                                                 BuildVerifyView)},
      {.module = "sessions",
       .action = "commit",
       .lock = true,
       .progress = ProgressMode::kStage,
       .stage = "commit",
       .answer = HandlerAnswer<std::string, SessionCommitResult>(ParseSessionCommitOptions, CommitBody,
                                                                 BuildCommitView)},
      {.module = "sessions",
       .action = "monitor",
       .lock = true,
       .progress = ProgressMode::kStage,
       .stage = "monitor",
       .wake = true,
       .answer = HandlerAnswer<std::string, SessionMonitorResult>(ParseSessionMonitorOptions, MonitorBody,
                                                                  BuildMonitorAttachView)},
      {.module = "sessions",
       .action = "rollback",
       .lock = true,
       .progress = ProgressMode::kStage,
       .stage = "rollback",
       .wake = true,
       .answer = HandlerAnswer<SessionRollbackOptions, SessionStageResult>(ParseSessionRollbackOptions,
                                                                           RollbackBody, BuildStageActionView)},
      {.module = "sessions",
       .action = "close",
       .lock = true,
       .progress = ProgressMode::kStage,
       .stage = "close",
       .wake = true,
       .answer = HandlerAnswer<SessionCloseOptions, SessionCloseResult>(ParseSessionCloseOptions, CloseBody,
                                                                        BuildSessionCloseView)},
      {.module = "sessions",
       .action = "export_params",
       .answer = HandlerAnswer<ParamsExportOptions, ParamsExportResult>(
           ParseSessionExportParamsOptions, SessionExportParamsBody, BuildParamsExportView)},
      {.module = "sessions",
       .action = "import_params",
       .lock = true,
       .progress = ProgressMode::kPerCall,
       .wake = true,
       .answer = HandlerAnswer<SessionImportParamsOptions, ParamsImportResult>(
           ParseSessionImportParamsOptions, SessionImportParamsBody, BuildParamsImportView)},
      {.module = "policies",
       .action = "export_params",
       .answer = HandlerAnswer<std::string, ParamsExportResult>(ParsePolicyExportParamsOptions,
                                                                PolicyExportParamsBody, BuildParamsExportView)},
      {.module = "policies",
       .action = "import_params",
       .lock = true,
       .progress = ProgressMode::kPerCall,
       .wake = true,
       .answer = HandlerAnswer<PolicyImportParamsOptions, ParamsImportResult>(
           ParsePolicyImportParamsOptions, PolicyImportParamsBody, BuildParamsImportView)},
      {.module = "sessions",
       .action = "status",
       .answer = HandlerAnswer<std::string, SessionStatusResult>(ParseSessionStatusOptions, SessionStatusBody,
                                                                 BuildSessionStatusView)},
      {.module = "sessions",
       .action = "query",
       .lock = true,
       .answer = HandlerAnswer<std::string, SessionQueryResult>(ParseSessionQueryOptions, SessionQueryBody,
                                                                BuildSessionQueryView)},
      {.module = "policies",
       .action = "status",
       .answer = HandlerAnswer<std::string, PolicyStatusResult>(ParsePolicyStatusOptions, PolicyStatusBody,
                                                                BuildPolicyStatusView)},
      {.module = "policies",
       .action = "query",
       .lock = true,
       .answer = HandlerAnswer<std::string, PolicyQueryResult>(ParsePolicyQueryOptions, PolicyQueryBody,
                                                               BuildPolicyQueryView)},
      {.module = "policies",
       .action = "monitor",
       .lock = true,
       .progress = ProgressMode::kStage,
       .stage = "monitor",
       .wake = true,
       .answer = HandlerAnswer<std::string, PolicyMonitorResult>(ParsePolicyMonitorOptions, PolicyMonitorBody,
                                                                 BuildPolicyMonitorView)},
      {.module = "profiles",
       .action = "query",
       .lock = true,
       .answer = HandlerAnswer<std::string, ProfileQueryResult>(ParseProfileQueryOptions, ProfileQueryBody,
                                                                BuildProfileQueryView)},
      {.module = "targets",
       .action = "query",
       .lock = true,
       .answer = HandlerAnswer<std::string, TargetQueryResult>(ParseTargetQueryOptions, TargetQueryBody,
                                                               BuildTargetQueryView)},
      {.module = "events",
       .action = "list",
       .answer = HandlerAnswer<EventsListOptions, EventsPage>(ParseEventsListOptions, EventsListBody,
                                                              BuildEventsPageView)},
  };
}

// Joins module and action around a NUL byte; for example, sessions and apply give the 14-byte key
// sessions\0apply. The reserve matches that final length exactly, so the appends never reallocate.
std::string RouteKey(std::string_view module, std::string_view action) {
  std::string key;
  key.reserve(module.size() + action.size() + 1);
  key.append(module);
  // NUL cannot occur in a parsed module or action, so keys never collide.
  key.push_back('\0');
  key.append(action);
  return key;
}

// Owns the rows and a hash index from RouteKey to each row, built once in the constructor.
class RouteIndex {
 public:
  RouteIndex() : routes_(BuildRoutes()) {
    // routes_ is declared before index_, so it is already filled when this loop runs, and the
    // stored addresses stay valid because routes_ is never modified afterwards. emplace leaves an
    // existing key untouched, so the first row of a duplicated pair wins.
    for (const Route& route : routes_) index_.emplace(RouteKey(route.module, route.action), &route);
  }
  const std::vector<Route>& routes() const { return routes_; }
  const Route* Find(std::string_view module, std::string_view action) const {
    // Builds a temporary key for each lookup; an unknown pair, including one with an empty module
    // or action, yields null.
    auto it = index_.find(RouteKey(module, action));
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  // Never resized after construction, because index_ holds pointers to its elements.
  std::vector<Route> routes_;
  // Keys are RouteKey strings, and values point into routes_.
  std::unordered_map<std::string, const Route*> index_;
};

const RouteIndex& Index() {
  // Constructed on first use. The language guarantees this initialization runs exactly once even
  // under concurrent first calls, and the table is only read afterwards.
  static const RouteIndex index;
  return index;
}

}  // namespace

// Rows in BuildRoutes order, including the resource rows and sessions.list.
const std::vector<Route>& RouteTable() { return Index().routes(); }

// Shares the single index with RouteTable, so a returned pointer refers to an element of the
// vector that RouteTable returns.
const Route* FindRoute(std::string_view module, std::string_view action) { return Index().Find(module, action); }

// Reads the row's lock flag. For instance, sessions.status gives false because its row leaves lock
// unset, and a pair with no row also gives false.
bool NeedsPolicyRuntimeLock(std::string_view module, std::string_view action) {
  const Route* route = FindRoute(module, action);
  return route != nullptr && route->lock;
}

}  // namespace vorn_policy::service
