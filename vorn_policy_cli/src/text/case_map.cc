/*
 * Maps case one code point at a time: map_code_points decodes each position with decode_at, passes
 * each valid code point through the utf8proc mapping it is given and re-encodes the result, so
 * to_lower and to_upper differ only in that mapping.
 */
#include "text/case_map.h"

#include <utf8proc.h>

#include "text/utf8.h"

namespace vorn_cli::text {
namespace {

template <typename Map>
std::string map_code_points(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const CodePoint cp = decode_at(s, pos);
    // An invalid byte is copied unchanged, and since decode_at gives it length 1 the loop moves on
    // by one byte.
    if (!cp.valid) {
      out += s[pos];
    } else if (cp.value < 0x80) {
      out += static_cast<char>(map(static_cast<utf8proc_int32_t>(cp.value)));
    } else {
      utf8proc_uint8_t buf[4];
      const utf8proc_ssize_t len = utf8proc_encode_char(map(static_cast<utf8proc_int32_t>(cp.value)), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    pos += cp.length;
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) { return map_code_points(s, utf8proc_tolower); }

std::string to_upper(std::string_view s) { return map_code_points(s, utf8proc_toupper); }

}  // namespace vorn_cli::text
