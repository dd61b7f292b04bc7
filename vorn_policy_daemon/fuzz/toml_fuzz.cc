// Any byte string through the TOML bridge: it must return a result, never
// crash, hang or throw.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "resources/canonical_json.h"
#include "resources/toml_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = vorn_policy::resources::ParseTomlTextAsJson(text, "fuzz");
  if (result.ok()) {
    // A converted document always has a canonical form: TOML has no
    // unsigned integers and the bridge refuses non-finite floats.
    auto canonical = vorn_policy::resources::ToCanonicalJson(*result);
    if (!canonical.ok()) __builtin_trap();
  }
  return 0;
}
