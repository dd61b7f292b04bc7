#pragma once

// The daemon's log: one logfmt line per event, written to a size-rotated
// log file (every event that passes the level) and to standard error (only
// the events flagged as service events, prefixed with "<priority>").

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace vorn_policy::logging {

// The `logging` block of the daemon configuration. Kept here rather than with
// the rest of the configuration so that this unit depends on nothing above it.
struct LoggingConfig {
  std::string level = "info";
  std::string format = "logfmt";
  bool stderr_enabled = true;
  bool file_enabled = true;
  std::filesystem::path file_path = "/var/log/vorn-policy-core/vorn_policy_daemon.log";
  std::int64_t rotation_size_mb = 20;
  std::int64_t retained_files = 5;
  std::string flush_level = "warning";
};

// Log levels.
inline constexpr int kLevelTrace = 0;
inline constexpr int kLevelDebug = 1;
inline constexpr int kLevelInfo = 2;
inline constexpr int kLevelWarning = 3;
inline constexpr int kLevelError = 4;
inline constexpr int kLevelFatal = 5;

// One log event. A field holding exactly "-" is unset: it is filled from the
// thread's LogContext and, like an empty field, left out of the line.
// `errno` cannot be a member name (it is a macro), hence `errno_value`; its
// line key and context key are still "errno".
struct ServiceEvent {
  std::string component = "daemon";
  std::string message;
  std::string request_id = "-";
  std::string module = "-";
  std::string action = "-";
  std::string session_id = "-";
  std::string policy_id = "-";
  std::string event_id = "-";
  std::string status_code = "-";
  std::string error_code = "-";
  std::string errno_value = "-";
  std::string duration_ms = "-";
  bool service_event = false;
};

// Validates the options and sets up the sinks; tears down any earlier set-up
// first. Never throws.
base::Status InitLogging(const LoggingConfig& config);

// Flushes and removes both sinks; does nothing when logging is not set up.
void ShutdownLogging();

// Writes at most one line; silent before InitLogging, after ShutdownLogging
// and for levels below the configured minimum. Never throws.
void Emit(int level, const ServiceEvent& event);
void EmitTrace(const ServiceEvent& event);
void EmitDebug(const ServiceEvent& event);
void EmitInfo(const ServiceEvent& event);
void EmitWarning(const ServiceEvent& event);
void EmitError(const ServiceEvent& event);
void EmitFatal(const ServiceEvent& event);

// An error-level service event (it reaches standard error too) carrying the
// status's code as both status and error code. The status's message follows
// the given one after ": ", so the line says why (for a store failure,
// SQLite's own words such as "file is not a database").
void LogError(std::string component, std::string message, const base::Status& status);

// Writes `line` to standard error as it is, in one write, for the reports
// whose form is fixed apart from the log (the monitor thread's error lines,
// the start-up errors before the log exists). Needs no InitLogging; never
// throws. Nothing else in the daemon writes to standard error.
void WriteStandardErrorLine(std::string_view line);

// "trace".."fatal" to 0..5, case-sensitive; anything else has no value.
std::optional<int> ParseLevel(std::string_view name);

// The line for one event, already merged with the thread context, given the
// time text (for example "2026-12-13T17:41:27.123").
std::string FormatLogfmtLine(int level, const ServiceEvent& event, std::string_view timestamp);

// The current local time as "%Y-%m-%dT%H:%M:%S.mmm".
std::string FormatLocalTimestamp();

// rotation_size_mb in bytes; saturates instead of overflowing.
std::uintmax_t RotationSizeBytes(std::int64_t rotation_size_mb);

// The calling thread's context (fields request_id..duration_ms are used).
const ServiceEvent& CurrentLogContext();

// While one lives, the lines the calling thread logs are held, each with
// the time it was logged at, and written in order when the object ends or
// ReleaseHeldLines is called. A request's lines wait until its client has
// its answer. An inner one on a thread that already holds lines adds
// nothing; every other thread logs as before.
class HeldLines {
 public:
  HeldLines();
  ~HeldLines();
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;

 private:
  bool outermost_;
};

// Writes the calling thread's held lines and stops holding, so that what
// follows (a request that runs scripts, say) is written as it happens.
void ReleaseHeldLines();

// Sets the thread's context request id for the lifetime of the object.
class ScopedLogRequestId {
 public:
  explicit ScopedLogRequestId(std::string request_id);
  ~ScopedLogRequestId();
  ScopedLogRequestId(const ScopedLogRequestId&) = delete;
  ScopedLogRequestId& operator=(const ScopedLogRequestId&) = delete;

 private:
  std::string previous_;
};

// Sets context fields by name ("request_id", "module", "action",
// "session_id", "policy_id", "event_id", "status_code", "error_code",
// "errno", "duration_ms"; other keys are ignored) and restores the whole
// previous context at scope end.
class ScopedLogContext {
 public:
  explicit ScopedLogContext(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
  ~ScopedLogContext();
  ScopedLogContext(const ScopedLogContext&) = delete;
  ScopedLogContext& operator=(const ScopedLogContext&) = delete;

 private:
  // Only the fields this scope sets are kept, with their earlier values:
  // every other change to the context is undone by the scope that made it.
  static constexpr std::size_t kMaxFields = 10;
  std::array<std::string*, kMaxFields> fields_{};
  std::array<std::string, kMaxFields> previous_;
  std::size_t count_ = 0;
};

}  // namespace vorn_policy::logging
