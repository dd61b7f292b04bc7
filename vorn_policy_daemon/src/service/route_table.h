#pragma once

// The daemon's whole request vocabulary: one row per module/action pair,
// carrying everything the dispatcher needs to answer it (whether it takes
// the policy runtime mutex and needs the store, how it reports progress,
// whether it wakes the monitor scheduler) and the answer itself. Adding a
// request is adding a row; a pair without a row is answered UNKNOWN_ACTION.
// The table is built once and only read afterwards, from the request thread.

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "service/packets.h"
#include "service/progress.h"
#include "store/store.h"

namespace vorn_policy::service {

// How a route reports its steps.
enum class ProgressMode {
  kNone,     // no callback, no "progress" member
  kStage,    // a policy::ProgressEmitter bound to the row's stage
  kPerCall,  // a StageProgressCallback; the body names the stage of each step
};

// What a route's answer works with, made by the dispatcher per request.
struct RouteCall {
  const RequestFields& request;
  const std::filesystem::path& resources_dir;
  // Never null for a route that uses the store.
  store::Store* store;
  bool monitor_running;
  // Set for kStage routes only.
  const policy::ProgressEmitter* emitter;
  // Set for kPerCall routes only.
  const StageProgressCallback* stage_callback;
  // Runs once the body is done, before the view (the monitor's wake call).
  const std::function<void()>& after_body;
};

// The final a route answers with (the dispatcher sets its id), and whether
// its reader refused the request's data before anything ran.
struct RouteAnswer {
  bool rejected = false;
  FinalResponse final;
};

using RouteHandler = std::function<RouteAnswer(const RouteCall& call)>;

struct Route {
  std::string_view module;
  std::string_view action;
  // Held from before the data is read until the final has been sent: the
  // route runs policy scripts or changes policy state.
  bool lock = false;
  bool uses_store = true;
  ProgressMode progress = ProgressMode::kNone;
  std::string_view stage = {};  // kStage: the stage of every record
  // Wake the monitor scheduler after the body, whatever its result.
  bool wake = false;
  RouteHandler answer = {};
};

// A handler route's answer from its three parts:
//   reader: base::Result<Options>(const base::Json& data)
//   body:   void(Record& record, const RouteCall& call, Options& options)
//   view:   base::Json(const Record& record)
// A refused read answers its failure with empty data; otherwise the final
// carries the record's status and the view as data.
template <typename Options, typename Record, typename Reader, typename Body, typename View>
RouteHandler HandlerAnswer(Reader reader, Body body, View view) {
  return [reader = std::move(reader), body = std::move(body), view = std::move(view)](const RouteCall& call) {
    RouteAnswer answer;
    base::Result<Options> options = reader(call.request.data);
    if (!options.ok()) {
      answer.rejected = true;
      answer.final = MakeErrorResponse("", options.status().code(), options.status().message());
      return answer;
    }
    Record record{};
    body(record, call, *options);
    if (call.after_body) call.after_body();
    answer.final.status = record.status;
    answer.final.data = view(record);
    return answer;
  };
}

// Every route the daemon answers.
const std::vector<Route>& RouteTable();

// The row of a pair, or null.
const Route* FindRoute(std::string_view module, std::string_view action);

// Whether the pair's row takes the policy runtime mutex; false for a pair
// without a row.
bool NeedsPolicyRuntimeLock(std::string_view module, std::string_view action);

}  // namespace vorn_policy::service
