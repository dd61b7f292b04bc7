// Parameters of any shape, keys and descriptions of any bytes, through the
// params exchange writer and back through the TOML bridge: whatever the
// writer accepts must read back as the same values, and no description or
// key may add, drop or rename a table.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "resources/params_document.h"

namespace {

using vorn_policy::base::Json;

Json MakeValue(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth < 6 ? 7 : 4)) {
    case 0: return Json(in.ConsumeBool());
    case 1: return Json(in.ConsumeIntegral<std::int64_t>());
    case 2: return Json(in.ConsumeFloatingPoint<double>());
    case 3: return Json(in.ConsumeRandomLengthString(64));
    case 4: return Json(in.ConsumeProbability<double>());
    case 5:
    case 6: {
      Json array = Json::array();
      for (int n = in.ConsumeIntegralInRange<int>(0, 8); n > 0 && in.remaining_bytes() > 0; --n) {
        array.push_back(MakeValue(in, depth + 1));
      }
      return array;
    }
    default: {
      Json object = Json::object();
      for (int n = in.ConsumeIntegralInRange<int>(0, 8); n > 0 && in.remaining_bytes() > 0; --n) {
        std::string key = in.ConsumeRandomLengthString(16);
        object[key] = MakeValue(in, depth + 1);
      }
      return object;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace res = vorn_policy::resources;
  FuzzedDataProvider in(data, size);
  std::string description = in.ConsumeRandomLengthString(64);
  std::string key = in.ConsumeRandomLengthString(16);
  Json params = Json::object();
  params[key] = MakeValue(in, 0);
  Json schema = Json::object({{"properties", Json::object({{key, Json::object({{"description", description}})}})}});

  std::string text;
  res::AppendPolicyExportHeader(text, in.ConsumeRandomLengthString(32));
  std::string tables;
  // What the store holds is text, so the values go through it first.
  auto stored = vorn_policy::base::ParseJsonStrict(vorn_policy::base::DumpCompact(params));
  if (!stored.ok()) return 0;
  if (!res::AppendPolicyParamsTable(tables, "p", *stored, &schema).ok()) return 0;
  if (!res::AppendPolicyParamsTable(tables, "q", Json::object(), &schema).ok()) __builtin_trap();
  text += tables;

  auto read = res::ParseParamsToml(text, "fuzz");
  if (!read.ok() || read->size() != 2 || read->count("q") != 1) __builtin_trap();
  if (!vorn_policy::base::JsonEquals(read->at("p"), *stored)) __builtin_trap();
  return 0;
}
