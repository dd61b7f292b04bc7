#pragma once

// The daemon process once its settings are known. It builds, and owns for
// as long as it runs, the request thread's store connection, the monitor
// scheduler and the policy runtime mutex the two threads share. Each part
// comes up only once the one before it has, and nothing that can run a
// script starts before whatever an earlier daemon left running is ended.
// Called once by main, whose thread then serves requests and so becomes the
// request thread.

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
