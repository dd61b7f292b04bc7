// The quick path for plain TOML documents against the full reader: for any
// byte string both must give the same result, value for value and member
// order included, or the same failure.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "resources/toml_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_policy;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto quick = resources::ParseTomlTextAsJson(text, "fuzz");
  auto full = resources::ParseTomlTextWithFullReader(text, "fuzz");
  if (quick.ok() != full.ok()) __builtin_trap();
  if (quick.ok()) {
    if (base::DumpCompact(*quick) != base::DumpCompact(*full)) __builtin_trap();
    if (!base::JsonEquals(*quick, *full)) __builtin_trap();
  } else if (quick.status().code() != full.status().code() || quick.status().message() != full.status().message()) {
    __builtin_trap();
  }
  return 0;
}
