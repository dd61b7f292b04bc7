/*
 * Builds the handler routes for the session lifecycle: creation, then pre_check, backup, apply,
 * verify, commit, monitor, rollback and close. Each row pairs a module and action with a progress
 * mode, a stage name, a wake flag, an options parser, a body lambda and a view builder. The body
 * lambda unpacks HandlerArgs into the matching Run function. Create has no progress; every other
 * row runs in stage mode under its own action's name and passes the emitter. Only monitor,
 * rollback and close set wake, and only they receive monitor_running.
 */
#include "service/handler_routes.h"

#include "service/session_close.h"
#include "service/session_create.h"
#include "service/session_options.h"
#include "service/session_results.h"
#include "service/session_rollback.h"
#include "service/session_stages.h"
#include "service/session_views.h"

namespace vorn_policy::service {

std::vector<HandlerRoute> BuildHandlerRoutes() {
  std::vector<HandlerRoute> routes;
  // One MakeHandlerRoute per request, for example:
  //
  //   routes.push_back(MakeHandlerRoute<SessionRollbackOptions, SessionStageResult>(
  //       "sessions", "rollback", ProgressMode::kStage, "rollback", /*wake=*/true,
  //       ParseSessionRollbackOptions,
  //       [](SessionStageResult& r, const HandlerArgs& a, SessionRollbackOptions& o) {
  //         RunSessionRollback(r, a.resources_dir, a.store, o, a.monitor_running, *a.emitter);
  //       },
  //       BuildStageActionView));
  //
  // The import routes set options.monitor_running = a.monitor_running in
  // their body lambda before calling the body.
  // Session lifecycle: creation and the six stages.
  routes.push_back(MakeHandlerRoute<SessionCreateOptions, SessionCreateResult>(
      "sessions", "create", ProgressMode::kNone, "", /*wake=*/false, ParseSessionCreateOptions,
      [](SessionCreateResult& r, const HandlerArgs& a, SessionCreateOptions& o) {
        // Create's row has no progress mode, so it is handed no emitter.
        RunSessionCreate(r, a.resources_dir, a.store, o);
      },
      BuildSessionCreateView));
  // Rows whose options are just a session id parse them into a plain string.
  routes.push_back(MakeHandlerRoute<std::string, SessionStageResult>(
      "sessions", "pre_check", ProgressMode::kStage, "pre_check", /*wake=*/false, ParseSessionPreCheckOptions,
      [](SessionStageResult& r, const HandlerArgs& a, std::string& id) {
        // The emitter is dereferenced unchecked; stage rows rely on kStage calls getting one, as
        // the dispatch tests' stage rows do.
        RunSessionPreCheck(r, a.resources_dir, a.store, id, *a.emitter);
      },
      BuildStageActionView));
  routes.push_back(MakeHandlerRoute<std::string, SessionStageResult>(
      "sessions", "backup", ProgressMode::kStage, "backup", /*wake=*/false, ParseSessionBackupOptions,
      [](SessionStageResult& r, const HandlerArgs& a, std::string& id) {
        RunSessionBackup(r, a.resources_dir, a.store, id, *a.emitter);
      },
      BuildStageActionView));
  routes.push_back(MakeHandlerRoute<std::string, SessionStageResult>(
      "sessions", "apply", ProgressMode::kStage, "apply", /*wake=*/false, ParseSessionApplyOptions,
      [](SessionStageResult& r, const HandlerArgs& a, std::string& id) {
        RunSessionApply(r, a.resources_dir, a.store, id, *a.emitter);
      },
      BuildStageActionView));
  // Verify, commit and monitor each have their own result type and view, unlike the shared stage
  // result.
  routes.push_back(MakeHandlerRoute<std::string, SessionVerifyResult>(
      "sessions", "verify", ProgressMode::kStage, "verify", /*wake=*/false, ParseSessionVerifyOptions,
      [](SessionVerifyResult& r, const HandlerArgs& a, std::string& id) {
        RunSessionVerify(r, a.resources_dir, a.store, id, *a.emitter);
      },
      BuildVerifyView));
  routes.push_back(MakeHandlerRoute<std::string, SessionCommitResult>(
      "sessions", "commit", ProgressMode::kStage, "commit", /*wake=*/false, ParseSessionCommitOptions,
      [](SessionCommitResult& r, const HandlerArgs& a, std::string& id) {
        RunSessionCommit(r, a.resources_dir, a.store, id, *a.emitter);
      },
      BuildCommitView));
  routes.push_back(MakeHandlerRoute<std::string, SessionMonitorResult>(
      "sessions", "monitor", ProgressMode::kStage, "monitor", /*wake=*/true, ParseSessionMonitorOptions,
      [](SessionMonitorResult& r, const HandlerArgs& a, std::string& id) {
        // Monitor, like rollback and close below, gets monitor_running and has wake set.
        RunSessionMonitor(r, a.resources_dir, a.store, id, a.monitor_running, *a.emitter);
      },
      BuildMonitorAttachView));
  // Rollback parses a full options struct rather than a bare id.
  routes.push_back(MakeHandlerRoute<SessionRollbackOptions, SessionStageResult>(
      "sessions", "rollback", ProgressMode::kStage, "rollback", /*wake=*/true, ParseSessionRollbackOptions,
      [](SessionStageResult& r, const HandlerArgs& a, SessionRollbackOptions& o) {
        RunSessionRollback(r, a.resources_dir, a.store, o, a.monitor_running, *a.emitter);
      },
      BuildStageActionView));
  routes.push_back(MakeHandlerRoute<SessionCloseOptions, SessionCloseResult>(
      "sessions", "close", ProgressMode::kStage, "close", /*wake=*/true, ParseSessionCloseOptions,
      [](SessionCloseResult& r, const HandlerArgs& a, SessionCloseOptions& o) {
        RunSessionClose(r, a.resources_dir, a.store, o, a.monitor_running, *a.emitter);
      },
      BuildSessionCloseView));
  // End of session lifecycle rows.
  return routes;
}

}  // namespace vorn_policy::service
