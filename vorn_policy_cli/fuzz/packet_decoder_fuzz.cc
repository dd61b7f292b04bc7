// The client's reading of daemon packets: any bytes either become a record
// or a ProtocolError, never a crash, however deep or malformed.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  try {
    vorn_cli::JsonObject obj = vorn_cli::detail::decode_packet(packet);
    const auto kind = obj.find("kind");
    if (kind != obj.end() && *kind == "progress") {
      vorn_cli::detail::parse_progress(obj);
    } else if (kind != obj.end() && *kind == "final") {
      vorn_cli::detail::parse_final(std::move(obj));
    }
  } catch (const vorn_cli::ProtocolError&) {
  }
  return 0;
}
