// Request packets straight into the parser and the dispatcher: every input
// must be answered by exactly one final packet, sent last.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "service/dispatch.h"
#include "service/packets.h"

namespace {

using namespace vorn_policy;

// Builds a fresh directory under the system temp directory, with empty targets, profiles and
// policies folders. mkdtemp replaces the XXXXXX in the string's own buffer, so `pattern` then
// holds the real name. Failing to create it aborts the run, since no input could be tested without
// it.
std::filesystem::path MakeResourcesDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  std::filesystem::path root(pattern);
  std::filesystem::create_directories(root / "targets");
  std::filesystem::create_directories(root / "profiles");
  std::filesystem::create_directories(root / "policies");
  return root;
}

// Built once, on the first call, and shared by every input. The monitor always reports that it is
// not running, and waking it does nothing.
const service::DaemonContext& Context() {
  static const service::DaemonContext context = [] {
    service::DaemonContext c;
    c.resources_dir = MakeResourcesDir();
    c.store = nullptr;  // routes that need the store answer INTERNAL_ERROR
    c.monitor_running = [] { return false; };
    c.wake_monitor = [] {};
    c.policy_runtime_mutex = std::make_shared<std::mutex>();
    return c;
  }();
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  service::ParsedRequest parsed = service::ParseRequest(packet);
  if (parsed.ok() != parsed.ok()) std::abort();

  int finals = 0;
  bool final_was_last = true;
  // Each packet must be strict JSON: an object with a string "kind". Any packet sent after a final
  // clears final_was_last. For example, "progress" then "final" gives finals 1 and final_was_last
  // true, while "final" then "final" gives finals 2.
  service::SendFunction send = [&](std::string_view text) {
    base::Result<base::Json> reply = base::ParseJsonStrict(text);
    if (!reply.ok() || !reply->is_object()) std::abort();
    const base::Json* kind = base::FindMember(*reply, "kind");
    if (kind == nullptr || !kind->is_string()) std::abort();
    if (finals > 0) final_was_last = false;
    if (*kind == "final") ++finals;
    return base::OkStatus();
  };
  service::HandleRequestPacket(Context(), packet, send);
  // Exactly one final packet, and nothing after it, or the run aborts.
  if (finals != 1 || !final_was_last) std::abort();
  return 0;
}
