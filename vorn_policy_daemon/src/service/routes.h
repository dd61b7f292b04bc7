#pragma once

// The request vocabulary: which module/action pairs take the policy runtime
// mutex, and the handler routes (options reader -> body -> view) that the
// dispatcher answers by one common protocol. Pairs answered from the resource
// tree and sessions.list are the dispatcher's own and have no row here.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "service/packets.h"
#include "service/progress.h"

namespace vorn_policy::store {
class Store;
}

namespace vorn_policy::service {

// True for exactly the sixteen pairs whose handling runs policy scripts or
// changes policy state; false for every other pair, unknown ones included.
bool NeedsPolicyRuntimeLock(std::string_view module, std::string_view action);

// How a handler route reports its steps.
enum class ProgressMode {
  kNone,     // no callback, no "progress" member
  kStage,    // a ProgressEmitter bound to the row's stage
  kPerCall,  // a StageProgressCallback; the body names the stage of each step
};

// What a body is called with besides its result record and options.
struct HandlerArgs {
  const std::filesystem::path& resources_dir;
  store::Store& store;
  bool monitor_running;
  // Set for kStage routes only.
  const ProgressEmitter* emitter;
  // Set for kPerCall routes only.
  const StageProgressCallback* stage_callback;
};

// The request-specific part of a handler route after the store check: reads
// the options, runs the body (with the progress callback the protocol made)
// and returns the final's ok/code/message with the view as data. The id,
// the progress member and the wake call are the dispatcher's.
struct HandlerOutcome {
  bool rejected = false;  // the options reader refused the data
  FinalResponse final;
};

// `after_body` runs between the body and the view (the wake call).
using HandlerInvoker = std::function<HandlerOutcome(const base::Json& data, const HandlerArgs& args,
                                                    const std::function<void()>& after_body)>;

struct HandlerRoute {
  std::string module;
  std::string action;
  ProgressMode progress = ProgressMode::kNone;
  std::string stage;  // for kStage
  bool wake = false;  // wake the monitor scheduler after the body, whatever its result
  HandlerInvoker invoke;
};

// Builds a row from its three parts:
//   reader: base::Result<Options>(const base::Json& data)
//   body:   void(Result& result, const HandlerArgs& args, Options& options)
//   view:   base::Json(const Result& result)
// `Result` must begin with the members ok, code and message.
template <typename Options, typename Result, typename Reader, typename Body, typename View>
HandlerRoute MakeHandlerRoute(std::string module, std::string action, ProgressMode progress, std::string stage,
                              bool wake, Reader reader, Body body, View view) {
  HandlerRoute route;
  route.module = std::move(module);
  route.action = std::move(action);
  route.progress = progress;
  route.stage = std::move(stage);
  route.wake = wake;
  route.invoke = [reader = std::move(reader), body = std::move(body), view = std::move(view)](
                     const base::Json& data, const HandlerArgs& args,
                     const std::function<void()>& after_body) -> HandlerOutcome {
    HandlerOutcome outcome;
    base::Result<Options> options = reader(data);
    if (!options.ok()) {
      outcome.rejected = true;
      outcome.final = MakeErrorResponse("", options.status().code(), options.status().message());
      return outcome;
    }
    if (!options.ok()) {
      outcome.rejected = true;
      outcome.final = MakeErrorResponse("", codes::kInternalError, "options reader returned no options");
      return outcome;
    }
    Result result{};
    body(result, args, *options);
    if (after_body) after_body();
    outcome.final.status = result.status;
    outcome.final.data = view(result);
    return outcome;
  };
  return route;
}

// The handler route of a pair, or null when the pair has none.
const HandlerRoute* FindHandlerRoute(std::string_view module, std::string_view action);

}  // namespace vorn_policy::service
