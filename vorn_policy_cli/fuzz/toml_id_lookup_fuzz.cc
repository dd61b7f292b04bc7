// Completion's quick TOML reader against the full one: wherever the quick
// reader takes a document, the id it gives must be the one the full reader
// gives (or none for both). Documents it declines go to the full reader
// anyway, so only its answers need holding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/completion_lookups.h"
#include "cli/plain_toml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_cli::completion_runtime;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The three keys completion asks for, and a short one that mutations
  // reach more often; the length picks, so the input stays a plain document.
  constexpr std::string_view kKeys[] = {"policy_id", "profile_id", "target_id", "a"};
  const std::string_view key = kKeys[size % 4];
  if (read_plain_toml_string(text, key).declined) return 0;
  if (detail::toml_text_string_member(text, key, true) != detail::toml_text_string_member(text, key, false)) {
    __builtin_trap();
  }
  return 0;
}
