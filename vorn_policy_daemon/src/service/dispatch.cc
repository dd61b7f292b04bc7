#include "service/dispatch.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "ipc/seqpacket_server.h"
#include "logging/logging.h"

namespace vorn_policy::service {
namespace {

// Sends the one final of a request and remembers that it did, so that the
// last-resort exception answer never becomes a second final.
class FinalSender {
 public:
  FinalSender(std::int64_t start_nanos, const SendFunction& send) : start_nanos_(start_nanos), send_(send) {}

  void Send(FinalResponse final) {
    // The completion line is written after the send: should writing it
    // throw, the final that went out must stay the only one.
    const SendFunction marking = [this](std::string_view packet) {
      base::Status status = send_(packet);
      if (status.ok()) sent_ = true;
      return status;
    };
    SendFinalPacket(std::move(final), start_nanos_, marking);
    sent_ = true;
  }

  void set_id(const std::string& id) { id_ = id; }

  void AnswerException(const char* what) noexcept {
    try {
      base::Status status = base::Status(codes::kInternalError, what);
      logging::LogError("daemon", "request handler failed", status);
      if (!sent_) Send(MakeErrorResponse(id_, codes::kInternalError, std::string("internal error: ") + what));
    } catch (...) {
      // Nothing is left to answer with; the connection closes without a final.
    }
  }

 private:
  std::int64_t start_nanos_;
  const SendFunction& send_;
  std::string id_;
  bool sent_ = false;
};

// A string member of the request's data as the log context shows it; "-"
// (unset) when there is none.
std::string_view StringMemberOrUnset(const base::Json& data, std::string_view key) {
  const base::Json* member = base::FindMember(data, key);
  if (member == nullptr || !member->is_string()) return "-";
  return member->get_ref<const std::string&>();
}

// Answers a request by its row: the mutex when the row takes it, then the
// store check, the progress records and the row's own answer.
void AnswerByRoute(const DaemonContext& context, const RequestFields& request, const SendFunction& send,
                   const Route& route, FinalSender& sender) {
  // Held from before the options are read until the final has been sent.
  std::unique_lock<std::mutex> runtime_lock;
  if (route.lock) {
    // Such a request runs scripts for as long as they take: its lines
    // cannot wait for its end.
    logging::ReleaseHeldLines();
    if (context.policy_runtime_mutex == nullptr) {
      sender.Send(MakeErrorResponse(request.id, codes::kInternalError, "policy runtime mutex is null"));
      return;
    }
    runtime_lock = std::unique_lock<std::mutex>(*context.policy_runtime_mutex);
  }
  if (route.uses_store && context.store == nullptr) {
    sender.Send(MakeErrorResponse(request.id, codes::kInternalError, "store is null"));
    return;
  }
  ProgressList progress;
  policy::ProgressEmitter emitter;
  StageProgressCallback stage_callback;
  if (route.progress == ProgressMode::kStage) {
    emitter = MakeProgressEmitter(request.id, route.stage, &progress, send);
  } else if (route.progress == ProgressMode::kPerCall) {
    stage_callback = MakeStageProgressCallback(request.id, &progress, &send);
  }
  const std::function<void()> after_body = [&context, &route] {
    if (route.wake) WakeMonitor(context);
  };
  const RouteCall call{request,
                       context.resources_dir,
                       context.store,
                       IsMonitorRunning(context),
                       route.progress == ProgressMode::kStage ? &emitter : nullptr,
                       route.progress == ProgressMode::kPerCall ? &stage_callback : nullptr,
                       after_body};
  RouteAnswer answer = route.answer(call);
  answer.final.id = request.id;
  if (!answer.rejected && route.progress != ProgressMode::kNone) AppendProgressArray(answer.final.data, progress);
  sender.Send(std::move(answer.final));
}

void HandleParsedRequest(const DaemonContext& context, const RequestFields& request, const SendFunction& send,
                         const RouteLookup& lookup, FinalSender& sender) {
  logging::ScopedLogRequestId request_scope(request.id);
  logging::ScopedLogContext context_scope({
      {"module", request.module},
      {"action", request.action},
      {"session_id", StringMemberOrUnset(request.data, "session_id")},
      {"policy_id", StringMemberOrUnset(request.data, "policy_id")},
  });
  // Caught here, inside the log context, so the failure line names the request.
  try {
    logging::ServiceEvent started;
    started.message = "request started";
    logging::EmitInfo(started);

    const Route* route = lookup ? lookup(request.module, request.action) : FindRoute(request.module, request.action);
    if (route == nullptr) {
      sender.Send(MakeErrorResponse(request.id, codes::kUnknownAction,
                                    fmt::format("unknown module/action: {}/{}", request.module, request.action)));
      return;
    }
    AnswerByRoute(context, request, send, *route, sender);
  } catch (const std::exception& ex) {
    sender.AnswerException(ex.what());
  } catch (...) {
    sender.AnswerException("unknown exception");
  }
}

}  // namespace

void HandleRequestPacket(const DaemonContext& context, std::string_view packet, const SendFunction& send) {
  HandleRequestPacket(context, packet, send, RouteLookup());
}

void HandleRequestPacket(const DaemonContext& context, std::string_view packet, const SendFunction& send,
                         const RouteLookup& lookup) {
  const std::int64_t start = base::SteadyNowNanos();
  FinalSender sender(start, send);
  // Last line of defence: whatever a reader, body, view or the store throws
  // becomes an INTERNAL_ERROR final and the daemon goes on serving.
  try {
    ParsedRequest parsed = ParseRequest(packet);
    if (!parsed.ok()) {
      sender.Send(MakeErrorResponse("", parsed.status().code(), "invalid request: " + parsed.status().message()));
      return;
    }
    sender.set_id(parsed->id);
    HandleParsedRequest(context, *parsed, send, lookup, sender);
  } catch (const std::exception& ex) {
    sender.AnswerException(ex.what());
  } catch (...) {
    sender.AnswerException("unknown exception");
  }
}

base::Status SendFinalPacket(FinalResponse final, std::int64_t start_nanos, const SendFunction& send) {
  // The elapsed time covers the answer, not its delivery.
  const std::int64_t answered_nanos = base::SteadyNowNanos();
  const std::string text = SerializeFinalPacket(final);
  base::Status status = send(text);
  if (!status.ok() && ipc::IsPacketTooLargeFailure(status)) {
    // The client would otherwise see the connection close without an answer.
    const std::string message = fmt::format("response too large: {} bytes", text.size());
    logging::LogError("daemon", "final packet not sent: " + message,
                      base::Status(codes::kResponseTooLarge, status.message()));
    final = MakeErrorResponse(final.id, codes::kResponseTooLarge, message);
    status = send(SerializeFinalPacket(final));
  }
  // Logged once it is known which final went out: a replaced answer failed.
  LogRequestCompletion(final, start_nanos, answered_nanos);
  return status;
}

void LogRequestCompletion(const FinalResponse& final, std::int64_t start_nanos, std::int64_t answered_nanos) {
  const std::int64_t elapsed_ms = (answered_nanos - start_nanos) / 1000000;
  logging::ServiceEvent event;
  // A failure says why, not only its code.
  event.message = final.status.ok() ? "request completed" : "request failed";
  if (!final.status.ok() && !final.status.message().empty()) event.message += ": " + final.status.message();
  event.status_code = std::string(base::AnswerCode(final.status));
  event.error_code = final.status.ok() ? "-" : final.status.code();
  event.duration_ms = std::to_string(elapsed_ms);
  if (final.status.ok()) {
    logging::EmitInfo(event);
  } else {
    logging::EmitWarning(event);
  }
}

bool IsMonitorRunning(const DaemonContext& context) {
  return context.monitor_running ? context.monitor_running() : false;
}

void WakeMonitor(const DaemonContext& context) {
  if (context.wake_monitor) context.wake_monitor();
}

}  // namespace vorn_policy::service
