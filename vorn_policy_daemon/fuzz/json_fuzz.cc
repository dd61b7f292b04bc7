// The quick path for well-formed JSON against the library's reader alone:
// for any byte string both must give the same value, kinds and member order
// included, or the same failure. The compact writer against the library's
// serializer: the same text for every value read, and for the bytes taken
// as one string, valid UTF-8 or not.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace {

using vorn_policy::base::Json;

bool Same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !Same(*x, *y)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!Same(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      return a.get<double>() == b.get<double>() && std::signbit(a.get<double>()) == std::signbit(b.get<double>());
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_policy;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto quick = base::ParseJsonStrict(text);
  auto full = base::ParseJsonStrictWithFullReader(text);
  if (quick.ok() != full.ok()) __builtin_trap();
  auto library_dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  const Json bytes{std::string(text)};
  if (base::DumpCompact(bytes) != library_dump(bytes)) __builtin_trap();
  if (quick.ok()) {
    if (!Same(*quick, *full)) __builtin_trap();
    if (base::DumpCompact(*quick) != library_dump(*quick)) __builtin_trap();
  } else if (quick.status().code() != full.status().code() || quick.status().message() != full.status().message()) {
    __builtin_trap();
  }
  return 0;
}
