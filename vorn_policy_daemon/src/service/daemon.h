#pragma once

#include "ipc/seqpacket_server.h"
#include "service/config.h"

namespace vorn_policy::service {

// Start-up after the configuration step: logging, data directories, store,
// monitor scheduler, then the socket server on the calling thread. Returns
// the process exit status (1: every way it can end is a failure).
int RunDaemon(const DaemonConfig& config);

// The same with server options; tests stop an in-process daemon through them.
int RunDaemon(const DaemonConfig& config, const ipc::ServerOptions& server_options);

}  // namespace vorn_policy::service
