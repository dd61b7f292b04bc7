#pragma once

// The request boundary: one request packet in, its progress packets and one
// final packet out, never a second final whatever the body does. A route
// that takes the policy runtime mutex holds it from before its data is read
// until its final has been sent. An exception from a reader, body, view or
// the store becomes an INTERNAL_ERROR final, and the daemon goes on serving.
// Each final sent leaves one completion line in the log.
//
// Called by the server on the request thread, one request at a time. The
// context is built once at start-up and only read afterwards; its store is
// the request thread's own connection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/status.h"
#include "service/packets.h"
#include "service/progress.h"
#include "service/route_table.h"

namespace vorn_policy::store {
class Store;
}

namespace vorn_policy::service {

// What every request is handled with; built once at start-up.
struct DaemonContext {
  std::filesystem::path resources_dir;
  store::Store* store = nullptr;  // not owned; may be null
  std::function<bool()> monitor_running;
  std::function<void()> wake_monitor;
  std::shared_ptr<std::mutex> policy_runtime_mutex;
};

// Parses one request packet, answers it and sends exactly one final packet
// (after any progress packets) through `send`. Never throws.
void HandleRequestPacket(const DaemonContext& context, std::string_view packet, const SendFunction& send);

// The same with another route lookup (tests answer from rows of their own).
using RouteLookup = std::function<const Route*(std::string_view module, std::string_view action)>;
void HandleRequestPacket(const DaemonContext& context, std::string_view packet, const SendFunction& send,
                         const RouteLookup& lookup);

// Serialises the final and sends it, then logs the completion; returns the
// send's status. A final the connection refuses as too large (one longer
// than a client reads, above all) is replaced by a small RESPONSE_TOO_LARGE
// final, and that is the one logged.
base::Status SendFinalPacket(FinalResponse final, std::int64_t start_nanos, const SendFunction& send);

// One "request completed"/"request failed" line with the time from the
// request's start to its answer.
void LogRequestCompletion(const FinalResponse& final, std::int64_t start_nanos, std::int64_t answered_nanos);

bool IsMonitorRunning(const DaemonContext& context);
void WakeMonitor(const DaemonContext& context);

}  // namespace vorn_policy::service
