/*
 * Drives HandleRequestPacket through a fixture whose own rows for sessions apply, rollback,
 * import_params and status are looked up before the production table. A test steers a row's body
 * through the request's data: its reader, body and view are shared by all four rows. Each Handle
 * call points current_ at a fresh Packets, so the wake hook can place "wake" among the sends.
 * Counters for bodies and wakes, and a flag for whether the mutex was held in the body, record
 * what the dispatcher did. Other checks cover parse failures, unknown pairs, the lock and store
 * checks, exceptions, oversized finals, log lines and the production table's rows.
 */
#include "service/dispatch.h"

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "logging/logging.h"
#include "store/store.h"
#include "test_support.h"

namespace vorn_policy::service {
namespace {

using vorn_policy::testing::ReadFile;
using vorn_policy::testing::TempDir;

// Whether another thread holds the mutex right now (asked from a new thread,
// since try_lock on a mutex the caller owns is undefined).
bool HeldElsewhere(std::mutex& mutex) {
  // try_lock runs on a fresh async thread. Failure means some thread owns the mutex; success is
  // undone at once, so the probe leaves the mutex as it found it.
  return std::async(std::launch::async, [&mutex] {
           if (!mutex.try_lock()) return true;
           mutex.unlock();
           return false;
         }).get();
}

// Records every packet handed to send, and a "send" marker in events. The fixture's wake hook
// interleaves "wake" markers, so tests can check where the monitor wake falls among the sends.
struct Packets {
  std::vector<std::string> sent;
  std::vector<std::string> events;  // sends and wake calls, in order
  SendFunction send = [this](std::string_view packet) {
    sent.emplace_back(packet);
    events.push_back("send");
    return base::OkStatus();
  };
  // Parses the last packet sent, which is the final in every case the dispatcher answers. At least
  // one send must have happened, since back() on an empty vector is undefined.
  base::Json Final() const { return base::Json::parse(sent.back()); }
};

// session_id is echoed into the view. outcome picks how the body ends: "throw", "big" or "fail",
// with anything else ending OK.
struct TestOptions {
  std::string session_id;
  std::string outcome;
};

// lock_held is kept here but left out of TestView, so it never reaches the final's data.
struct TestResult {
  base::Status status;
  std::string session_id;
  bool monitor_running = false;
  bool lock_held = false;
};

// A non-object data is refused with INVALID_REQUEST before any body runs. Missing members default
// to an empty session id and outcome "ok".
base::Result<TestOptions> ReadTestOptions(const base::Json& data) {
  if (!data.is_object()) return base::Status("INVALID_REQUEST", "test data must be object");
  TestOptions options;
  options.session_id = data.value("session_id", "");
  options.outcome = data.value("outcome", "ok");
  return base::Result<TestOptions>(options);
}

// Only these two members come from the view; for progress rows the final's data also carries a
// "progress" array, as the rollback test's final shows.
base::Json TestView(const TestResult& result) {
  base::Json view = base::Json::object();
  view["session_id"] = result.session_id;
  view["monitor_running"] = result.monitor_running;
  return view;
}

// A row per progress mode and lock kind; its body reports two steps and
// ends as the request's "outcome" says.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    context_.resources_dir = dir_.path();
    context_.store = &store_;
    // Always true, so every test view reports monitor_running true.
    context_.monitor_running = [] { return true; };
    // Counts wakes and, during Handle only, appends "wake" to that request's events, after any
    // sends made so far.
    context_.wake_monitor = [this] {
      ++wakes_;
      if (current_ != nullptr) current_->events.push_back("wake");
    };
    context_.policy_runtime_mutex = mutex_;
    // It records the lock state from the body's thread, then reports two steps through whichever
    // progress channel the row's mode supplies. It ends as outcome says; the throw comes after the
    // progress, so the exception test still sees two progress packets.
    auto body = [this](TestResult& result, const RouteCall& args, TestOptions& options) {
      ++bodies_;
      result.session_id = options.session_id;
      result.monitor_running = args.monitor_running;
      // For lock rows the dispatcher's thread owns the mutex here, so the probe's try_lock on
      // another thread fails and this is true. For status it is false.
      result.lock_held = HeldElsewhere(*mutex_);
      lock_held_in_body_ = result.lock_held;
      // Stage rows get an emitter; both steps are reported under the row's own stage.
      if (args.emitter != nullptr) {
        (*args.emitter)("p1", "running", "one");
        (*args.emitter)("p2", "failed", "two");
      }
      // Per-call rows get a stage callback that names a stage for each step, which is why
      // import_params shows "rollback" and then "pre_check".
      if (args.stage_callback != nullptr) {
        (*args.stage_callback)("rollback", "p1", "succeeded", "one");
        (*args.stage_callback)("pre_check", "p1", "succeeded", "two");
      }
      if (options.outcome == "throw") throw std::runtime_error("body blew up");
      // 2000 characters push the final past the 1000-byte limit that the size test's send
      // enforces.
      if (options.outcome == "big") result.session_id = std::string(2000, 'x');
      if (options.outcome == "fail") {
        result.status = base::Status("SCRIPT_FAILED", "apply failed: p2");
        return;
      }
      result.status = base::OkStatus("done");
    };
    auto add = [&](Route route) {
      route.answer = HandlerAnswer<TestOptions, TestResult>(ReadTestOptions, body, TestView);
      // Keyed "module.action", the key that lookup_ builds for each request.
      routes_[std::string(route.module) + "." + std::string(route.action)] = std::move(route);
    };
    add({.module = "sessions", .action = "apply", .lock = true, .progress = ProgressMode::kStage, .stage = "apply"});
    add({.module = "sessions",
         .action = "rollback",
         .lock = true,
         .progress = ProgressMode::kStage,
         .stage = "rollback",
         .wake = true});
    add({.module = "sessions", .action = "import_params", .lock = true, .progress = ProgressMode::kPerCall, .wake = true});
    // No lock, no progress and no wake, so it answers while the mutex is held and adds nothing to
    // wakes_.
    add({.module = "sessions", .action = "status"});
    // The test's rows stand in for the production ones of the same pairs.
    lookup_ = [this](std::string_view module, std::string_view action) -> const Route* {
      auto it = routes_.find(std::string(module) + "." + std::string(action));
      // Pairs without a test row fall back to the production table, so rows such as sessions close
      // and list behave as in the daemon.
      return it == routes_.end() ? FindRoute(module, action) : &it->second;
    };
  }

  Packets Handle(std::string_view packet) {
    Packets packets;
    // current_ is set only for this call. Threaded tests call HandleRequestPacket directly, and
    // their wakes are counted but not placed in any events.
    current_ = &packets;
    HandleRequestPacket(context_, packet, packets.send, lookup_);
    current_ = nullptr;
    return packets;
  }

  TempDir dir_;
  // The test bodies never use the store; its non-null address only gets requests past the
  // null-store check.
  store::Store store_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  DaemonContext context_;
  std::map<std::string, Route> routes_;
  RouteLookup lookup_;
  Packets* current_ = nullptr;
  int wakes_ = 0;
  int bodies_ = 0;
  bool lock_held_in_body_ = false;
};

TEST_F(DispatchTest, UnroutedPairsAnswerUnknownActionWithoutTheMutex) {
  context_.policy_runtime_mutex = nullptr;  // a lock attempt would answer INTERNAL_ERROR
  Packets a_b = Handle(R"({"id":"r1","module":"a","action":"b"})");
  ASSERT_EQ(a_b.sent.size(), 1u);
  EXPECT_EQ(a_b.sent[0],
            R"({"id":"r1","kind":"final","ok":false,"code":"UNKNOWN_ACTION","message":"unknown module/action: a/b","data":{}})");
  // Matching is exact and case-sensitive: empty names and "Sessions" miss both the test rows and
  // the production table.
  for (auto [module, action] : std::vector<std::pair<std::string, std::string>>{
           {"sessions", "nope"}, {"resources", "show"}, {"events", "query"}, {"targets", "status"}, {"", ""},
           {"Sessions", "apply"}}) {
    Packets p = Handle(R"({"id":"q","module":")" + module + R"(","action":")" + action + R"("})");
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_EQ(p.Final()["code"], "UNKNOWN_ACTION");
    EXPECT_EQ(p.Final()["message"], "unknown module/action: " + module + "/" + action);
    EXPECT_EQ(p.Final()["id"], "q");
  }
}

TEST_F(DispatchTest, UnparsablePacketsAnswerWithEmptyId) {
  struct Case {
    std::string packet;
    std::string final;
  };
  // Any envelope failure is answered with an empty id, even when a string id was present, as in
  // the missing-module case.
  const Case cases[] = {
      {R"({"id":7,"module":"m","action":"a"})",
       R"({"id":"","kind":"final","ok":false,"code":"INVALID_FIELD_TYPE","message":"invalid request: field is not a string: id","data":{}})"},
      {R"({"id":"r1","action":"a"})",
       R"({"id":"","kind":"final","ok":false,"code":"MISSING_FIELD","message":"invalid request: missing required field: module","data":{}})"},
      {R"(["r1"])",
       R"({"id":"","kind":"final","ok":false,"code":"INVALID_JSON","message":"invalid request: request must be an object","data":{}})"},
  };
  for (const Case& c : cases) {
    Packets p = Handle(c.packet);
    ASSERT_EQ(p.sent.size(), 1u) << c.packet;
    EXPECT_EQ(p.sent[0], c.final);
  }
  // Empty text, an unclosed object, trailing text and a trailing comma all answer INVALID_JSON
  // with an empty id and empty data.
  for (const char* broken : {"", "{", R"({"id":"r"} x)", R"({"id":"r",})"}) {
    Packets p = Handle(broken);
    ASSERT_EQ(p.sent.size(), 1u) << broken;
    EXPECT_EQ(p.Final()["id"], "");
    EXPECT_EQ(p.Final()["code"], "INVALID_JSON");
    EXPECT_EQ(p.Final()["message"].get<std::string>().rfind("invalid request: ", 0), 0u);
    EXPECT_EQ(p.Final()["data"], base::Json::object());
  }
}

TEST_F(DispatchTest, NestingOf32IsRoutedAnd33IsRefused) {
  auto request = [](int depth) {
    // The envelope is one level, so request(32) nests 31 arrays under data for 32 in all, and
    // request(33) reaches 33.
    return R"({"id":"n","module":"a","action":"b","data":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(Handle(request(32)).Final()["code"], "UNKNOWN_ACTION");
  Packets deep = Handle(request(33));
  EXPECT_EQ(deep.Final()["code"], "INVALID_JSON");
  // The deep packet is refused at parse time, before routing, so its id is empty too.
  EXPECT_EQ(deep.Final()["id"], "");
}

// Every request that runs scripts or changes policy state takes the mutex;
// a pair without a row takes nothing.
TEST_F(DispatchTest, LockFlagIsThatOfTheRow) {
  const std::vector<std::pair<std::string, std::string>> locked = {
      {"sessions", "create"}, {"sessions", "pre_check"}, {"sessions", "backup"},   {"sessions", "apply"},
      {"sessions", "verify"}, {"sessions", "commit"},    {"sessions", "monitor"},  {"sessions", "rollback"},
      {"sessions", "close"},  {"sessions", "query"},     {"policies", "query"},    {"policies", "monitor"},
      {"profiles", "query"},  {"targets", "query"}};
  // Production pairs that must report the lock.
  for (const auto& [module, action] : locked) EXPECT_TRUE(NeedsPolicyRuntimeLock(module, action)) << module << action;
  // Exact match again: a wrong case, a singular module and a lock action under another module all
  // report false.
  for (const auto& [module, action] : std::vector<std::pair<std::string, std::string>>{
           {"sessions", "list"}, {"resources", "list"}, {"resources", "check"}, {"policies", "show"},
           {"profiles", "check"}, {"targets", "list"}, {"sessions", "status"}, {"policies", "status"},
           {"events", "list"}, {"a", "b"}, {"sessions", "Apply"}, {"session", "apply"}, {"profiles", "apply"}}) {
    EXPECT_FALSE(NeedsPolicyRuntimeLock(module, action)) << module << action;
  }
}

TEST_F(DispatchTest, LockPairWithoutMutexFailsBeforeOptionsAreRead) {
  context_.policy_runtime_mutex = nullptr;
  // Data that the reader would refuse, and a production row.
  for (const char* packet : {R"({"id":"r2","module":"sessions","action":"apply","data":5})",
                             R"({"id":"r2","module":"sessions","action":"close"})"}) {
    Packets p = Handle(packet);
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_EQ(p.sent[0],
              R"({"id":"r2","kind":"final","ok":false,"code":"INTERNAL_ERROR","message":"policy runtime mutex is null","data":{}})");
  }
  // Neither request reached a body, the test row's or the production one's.
  EXPECT_EQ(bodies_, 0);
}

TEST_F(DispatchTest, PairWithoutRowAnswersUnknownActionWithoutTheMutex) {
  context_.policy_runtime_mutex = nullptr;  // a lock attempt would answer INTERNAL_ERROR
  // profiles/apply has no row, so the lookup fails before any lock is tried.
  Packets p = Handle(R"({"id":"r3","module":"profiles","action":"apply"})");
  EXPECT_EQ(p.Final()["code"], "UNKNOWN_ACTION");
  EXPECT_EQ(p.Final()["message"], "unknown module/action: profiles/apply");
}

TEST_F(DispatchTest, HandlerRouteWithoutStoreAnswersStoreIsNull) {
  context_.store = nullptr;
  // The store check also precedes reader and body, both for a test row (status) and for a
  // production row (list).
  for (const char* packet : {R"({"id":"s","module":"sessions","action":"status","data":{}})",
                             R"({"id":"s","module":"sessions","action":"list"})"}) {
    Packets p = Handle(packet);
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_EQ(p.sent[0],
              R"({"id":"s","kind":"final","ok":false,"code":"INTERNAL_ERROR","message":"store is null","data":{}})");
  }
  EXPECT_EQ(bodies_, 0);
}

TEST_F(DispatchTest, RejectedOptionsSkipBodyProgressAndWake) {
  // The reader's refusal ends the request before body, progress or wake, even on rollback, a wake
  // row.
  Packets p = Handle(R"({"id":"r4","module":"sessions","action":"rollback","data":[1]})");
  ASSERT_EQ(p.sent.size(), 1u);
  EXPECT_EQ(p.sent[0],
            R"({"id":"r4","kind":"final","ok":false,"code":"INVALID_REQUEST","message":"test data must be object","data":{}})");
  EXPECT_EQ(bodies_, 0);
  EXPECT_EQ(wakes_, 0);
}

TEST_F(DispatchTest, FailedStageBodyKeepsItsCodeViewAndProgressAndStillWakes) {
  Packets p = Handle(R"({"id":"r5","module":"sessions","action":"rollback","data":{"session_id":"s1","outcome":"fail"}})");
  // Two progress packets from the emitter, then the final.
  ASSERT_EQ(p.sent.size(), 3u);
  EXPECT_EQ(p.sent[0],
            R"({"id":"r5","kind":"progress","data":{"stage":"rollback","policy_id":"p1","status":"running","message":"one"}})");
  // A failed body keeps its code and message, and its view and collected progress still fill the
  // final's data.
  EXPECT_EQ(p.sent[2],
            R"({"id":"r5","kind":"final","ok":false,"code":"SCRIPT_FAILED","message":"apply failed: p2","data":)"
            R"({"session_id":"s1","monitor_running":true,"progress":[)"
            R"({"stage":"rollback","policy_id":"p1","status":"running","message":"one"},)"
            R"({"stage":"rollback","policy_id":"p2","status":"failed","message":"two"}]}})");
  EXPECT_EQ(wakes_, 1);
  // The wake comes after both progress sends and before the final's send.
  EXPECT_EQ(p.events, (std::vector<std::string>{"send", "send", "wake", "send"}));
  // The body ran while the dispatcher held the mutex.
  EXPECT_TRUE(lock_held_in_body_);
}

TEST_F(DispatchTest, PerCallProgressAndPlainRoutes) {
  Packets import = Handle(R"({"id":"r6","module":"sessions","action":"import_params","data":{}})");
  // Per-call steps are sent as progress packets too, two before the final.
  ASSERT_EQ(import.sent.size(), 3u);
  base::Json progress = import.Final()["data"]["progress"];
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["stage"], "rollback");
  EXPECT_EQ(progress[1]["stage"], "pre_check");
  EXPECT_EQ(import.Final()["code"], "OK");
  EXPECT_EQ(import.Final()["message"], "done");

  Packets status = Handle(R"({"id":"r7","module":"sessions","action":"status","data":{"session_id":"s9"}})");
  // A row without progress sends only the final, and its data has no progress member.
  ASSERT_EQ(status.sent.size(), 1u);
  EXPECT_EQ(status.sent[0],
            R"({"id":"r7","kind":"final","ok":true,"code":"OK","message":"done","data":{"session_id":"s9","monitor_running":true}})");
  EXPECT_FALSE(lock_held_in_body_);
  // Only import_params woke the monitor; status has no wake flag.
  EXPECT_EQ(wakes_, 1);
}

TEST_F(DispatchTest, LockRouteWaitsForTheMutexWhileOthersAnswerAtOnce) {
  // The test thread holds the mutex as a monitor step would, so apply must wait while status
  // answers.
  std::unique_lock<std::mutex> monitor_step(*mutex_);
  Packets locked;
  std::atomic<bool> locked_done{false};
  std::thread waiting([&] {
    HandleRequestPacket(context_, R"({"id":"w","module":"sessions","action":"apply","data":{}})", locked.send,
                        lookup_);
    locked_done = true;
  });
  // A route outside the lock set is answered while the mutex is held.
  Packets free_route;
  HandleRequestPacket(context_, R"({"id":"f","module":"sessions","action":"status","data":{}})", free_route.send,
                      lookup_);
  EXPECT_EQ(free_route.Final()["code"], "OK");
  // Gives the waiting thread time to reach the lock; apply must still have sent nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(locked_done.load());
  EXPECT_TRUE(locked.sent.empty());
  // Releasing lets apply run; join makes its packets safe to read on this thread.
  monitor_step.unlock();
  waiting.join();
  EXPECT_EQ(locked.Final()["id"], "w");
  EXPECT_EQ(locked.Final()["code"], "OK");
}

TEST_F(DispatchTest, ExceptionsBecomeOneInternalErrorFinalAndReleaseTheMutex) {
  Packets p = Handle(R"({"id":"r8","module":"sessions","action":"apply","data":{"outcome":"throw"}})");
  // The throw comes after progress, so the progress packets already sent stay sent, and one final
  // follows them.
  ASSERT_EQ(p.sent.size(), 3u);  // the two progress packets, then one final
  EXPECT_EQ(p.sent[2],
            R"({"id":"r8","kind":"final","ok":false,"code":"INTERNAL_ERROR","message":"internal error: body blew up","data":{}})");
  // The throw did not leave the mutex locked, so the next apply below runs to OK.
  EXPECT_FALSE(HeldElsewhere(*mutex_));
  EXPECT_EQ(Handle(R"({"id":"r9","module":"sessions","action":"apply","data":{}})").Final()["code"], "OK");

  // A send function that throws on the final: the fallback final goes out.
  int calls = 0;
  // Throws on the first call only. The a/b request's first send is its final, so the second call
  // is the fallback final.
  SendFunction flaky = [&calls](std::string_view) -> base::Status {
    if (++calls == 1) throw std::runtime_error("send blew up");
    return base::OkStatus();
  };
  HandleRequestPacket(context_, R"({"id":"x","module":"a","action":"b"})", flaky, lookup_);
  EXPECT_EQ(calls, 2);
}

TEST_F(DispatchTest, FinalThatCannotBeSentForSizeIsReplacedBySmallError) {
  std::vector<std::string> sent;
  // Refuses any packet over 1000 bytes with the EMSGSIZE text, as a connection refuses an
  // oversized message.
  SendFunction limited = [&sent](std::string_view packet) {
    if (packet.size() > 1000) return base::Status("SEND_FAILED", base::ErrnoText(EMSGSIZE));
    sent.emplace_back(packet);
    return base::OkStatus();
  };
  const std::string request = R"({"id":"big","module":"sessions","action":"status","data":{"outcome":"big"}})";
  HandleRequestPacket(context_, request, limited, lookup_);
  // The 2000-character final was refused; only the small RESPONSE_TOO_LARGE final got through.
  ASSERT_EQ(sent.size(), 1u);
  base::Json final = base::Json::parse(sent[0]);
  EXPECT_EQ(final["id"], "big");
  EXPECT_EQ(final["ok"], false);
  EXPECT_EQ(final["code"], "RESPONSE_TOO_LARGE");
  EXPECT_EQ(final["message"].get<std::string>().rfind("response too large: ", 0), 0u);
  EXPECT_EQ(final["data"], base::Json::object());

  // A peer that has gone is not a size problem: nothing more is tried.
  int calls = 0;
  // Fails every send with the EPIPE text; the dispatcher tries once and sends no replacement.
  SendFunction gone = [&calls](std::string_view) {
    ++calls;
    return base::Status("SEND_FAILED", base::ErrnoText(EPIPE));
  };
  HandleRequestPacket(context_, request, gone, lookup_);
  EXPECT_EQ(calls, 1);
}

TEST_F(DispatchTest, LogLinesCarryTheRequestContext) {
  logging::LoggingConfig config;
  config.stderr_enabled = false;
  config.file_path = dir_ / "log/daemon.log";
  ASSERT_TRUE(logging::InitLogging(config).ok());
  // An unparsable packet: it is logged only as a completion.
  Handle(R"({"id":7})");
  // session_id is a number and policy_id a string, so only policy appears in the log fields.
  Handle(R"({"id":"r10","module":"a","action":"b","data":{"session_id":5,"policy_id":"p1"}})");
  logging::ShutdownLogging();
  // Teardown rotates the active file; read whatever the directory holds.
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "log")) log += ReadFile(entry.path());
  // The unparsable packet gets a completion line but no "request started".
  EXPECT_EQ(log.find("request started"), log.rfind("request started"));
  EXPECT_NE(log.find("request=\"r10\" module=\"a\" action=\"b\" policy=\"p1\" message=\"request started\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("request=\"r10\" module=\"a\" action=\"b\" policy=\"p1\" status=\"UNKNOWN_ACTION\" "
                     "error=\"UNKNOWN_ACTION\" elapsed_ms=\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("severity=warning"), std::string::npos);
  // A non-string session_id leaves no session field in any line.
  EXPECT_EQ(log.find("session="), std::string::npos);
}

// Served as the server serves it, with the thread's lines held: a quick
// request's lines wait for its end, while one that takes the runtime mutex
// (and runs scripts) logs as it goes.
TEST_F(DispatchTest, OnlyRequestsThatTakeTheMutexWriteTheirLinesAsTheyGo) {
  logging::LoggingConfig config;
  config.stderr_enabled = false;
  config.file_path = dir_ / "log/daemon.log";
  ASSERT_TRUE(logging::InitLogging(config).ok());
  struct Case {
    std::string action;
    bool written_before_end;
  } cases[] = {{"status", false}, {"apply", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Snapshot of the file so each case reads only what it added.
    const std::string before = ReadFile(config.file_path);
    {
      logging::HeldLines held;
      Handle(R"({"id":"h-)" + c.action + R"(","module":"sessions","action":")" + c.action + R"("})");
      // Checked while held is still in scope: the file has grown only if lines were written before
      // the request's end.
      EXPECT_EQ(ReadFile(config.file_path) != before, c.written_before_end);
    }
    // Once held has gone out of scope, both cases' lines must be in the file.
    const std::string added = ReadFile(config.file_path).substr(before.size());
    const std::size_t started = added.find("request=\"h-" + c.action + "\" module=\"sessions\" action=\"" +
                                           c.action + "\" message=\"request started\"");
    const std::size_t completed = added.find("message=\"request completed\"");
    EXPECT_NE(started, std::string::npos) << added;
    EXPECT_NE(completed, std::string::npos) << added;
    // The start line precedes the completion line in what was written.
    EXPECT_LT(started, completed);
  }
  logging::ShutdownLogging();
}

TEST(RouteTable, ProductionRowsAreUnique) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  // Each production row's pair is unique and it has an answer. It names a stage exactly when its
  // mode is kStage, and FindRoute returns that same row.
  for (const Route& route : RouteTable()) {
    EXPECT_TRUE(seen.emplace(route.module, route.action).second) << route.module << "." << route.action;
    EXPECT_TRUE(static_cast<bool>(route.answer));
    EXPECT_EQ(route.progress == ProgressMode::kStage, !route.stage.empty()) << route.module << "." << route.action;
    EXPECT_EQ(FindRoute(route.module, route.action), &route);
  }
}

}  // namespace
}  // namespace vorn_policy::service
