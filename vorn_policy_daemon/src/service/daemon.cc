#include "service/daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "logging/logging.h"
#include "monitor/monitor_scheduler.h"
#include "policy/script_run_root.h"
#include "service/dispatch.h"
#include "store/store.h"

namespace vorn_policy::service {
namespace {

void EmitMilestone(const char* component, const char* message, std::string_view status, bool service_event) {
  logging::ServiceEvent event;
  event.component = component;
  event.message = message;
  event.status_code = std::string(status);
  event.service_event = service_event;
  logging::EmitInfo(event);
}

int FailStartup(const char* component, const char* message, const base::Status& status) {
  logging::LogError(component, message, status);
  logging::ShutdownLogging();
  return 1;
}

// The database holds backups of host configuration: a directory we create
// for it is private to root (0700, whatever the umask). Ancestors get the
// default mode and existing directories are left as they are.
base::Status CreatePrivateDirectory(std::filesystem::path dir, std::string_view code) {
  if (!dir.has_filename()) dir = dir.parent_path();
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return base::Status(code, ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (::chmod(dir.c_str(), 0700) != 0) return base::Status(code, base::ErrnoText(errno));
    return base::OkStatus();
  }
  const int err = errno;
  if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return base::OkStatus();
  return base::Status(code, base::ErrnoText(err));
}

base::Status CreateDataDirectories(const DaemonConfig& config) {
  VORN_RETURN_IF_ERROR(CreatePrivateDirectory(config.data_dir, codes::kDataDirCreateFailed));
  if (config.db_path.parent_path().empty()) return base::OkStatus();
  return CreatePrivateDirectory(config.db_path.parent_path(), codes::kDbDirCreateFailed);
}

}  // namespace

int RunDaemon(const DaemonConfig& config) { return RunDaemon(config, ipc::ServerOptions()); }

int RunDaemon(const DaemonConfig& config, const ipc::ServerOptions& server_options) {
  // A reader of standard error that goes away (a journal stopped, a pipe
  // closed) must not end the daemon at its next log line, in the middle of
  // a script that is changing the host. Scripts get the default back.
  ::signal(SIGPIPE, SIG_IGN);
  base::Status logging_status = logging::InitLogging(config.logging);
  if (!logging_status.ok()) {
    logging::WriteStandardErrorLine(
        fmt::format("logging error: {}: {}\n", logging_status.code(), logging_status.message()));
    return 1;
  }
  EmitMilestone("daemon", "daemon starting", "STARTING", true);

  base::Status dirs = CreateDataDirectories(config);
  if (!dirs.ok()) return FailStartup("daemon", "runtime directory setup failed", dirs);

  // Files an earlier run or an operator left wider than private are
  // narrowed before anything is read from them.
  store::PrepareDatabaseFile(config.db_path.string(), store::ExistingFiles::kNarrow);
  store::StoreOpenResult opened = store::Store::Open(config.db_path.string());
  if (!opened.ok()) return FailStartup("store", "store open failed", opened.status());
  store::Store store = std::move(*opened);
  base::Status schema = store.InitSchema();
  if (!schema.ok()) return FailStartup("store", "store schema init failed", schema);
  EmitMilestone("store", "store initialized", codes::kOk, false);

  // Before anything can run a script: a stop signal ends the scripts'
  // groups, and whatever a daemon that is gone left running is ended.
  policy::InstallScriptGroupStopHandler();
  base::Result<policy::ScriptRunRoot> runs = policy::ScriptRunRoot::Open(config.script_runs_dir);
  if (!runs.ok()) return FailStartup("daemon", "runtime directory setup failed", runs.status());
  if (runs->ended_leftovers() > 0) {
    logging::ServiceEvent ended;
    ended.component = "daemon";
    ended.message = fmt::format("ended {} script processes left by an earlier daemon", runs->ended_leftovers());
    logging::EmitWarning(ended);
  }

  auto policy_runtime_mutex = std::make_shared<std::mutex>();
  monitor::MonitorScheduler scheduler(config.resources_dir, config.db_path, policy_runtime_mutex);
  base::Status started = scheduler.Start();
  if (!started.ok()) return FailStartup("scheduler", "monitor scheduler start failed", started);
  EmitMilestone("scheduler", "monitor scheduler started", codes::kOk, false);

  DaemonContext context;
  context.resources_dir = config.resources_dir;
  context.store = &store;
  context.monitor_running = [&scheduler] { return scheduler.running(); };
  context.wake_monitor = [&scheduler] { scheduler.Wake(); };
  context.policy_runtime_mutex = policy_runtime_mutex;

  EmitMilestone("daemon", "server starting", "STARTING", true);
  const ipc::PacketHandler handler = [&context](std::string_view packet, const ipc::SendFunction& send) {
    HandleRequestPacket(context, packet, send);
  };
  base::Status served = ipc::RunUnixSeqpacketServer(config.socket_path.string(), handler, server_options);
  return FailStartup("daemon", "server fatal", served);
}

}  // namespace vorn_policy::service
