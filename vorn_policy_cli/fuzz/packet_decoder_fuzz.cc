// The client's reading of daemon packets: any bytes either become a record
// or a ProtocolError, never a crash, however deep or malformed.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/errors.h"
#include "protocol/packet_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    vorn_cli::decode_daemon_packet(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vorn_cli::ProtocolError&) {
  }
  return 0;
}
