#pragma once

// Control characters in texts that came from elsewhere (answers, files,
// the daemon's bytes): where they start, whether a text holds one, and the
// visible form they are shown in, so that such a text cannot drive the
// terminal or the shell it reaches. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn_cli::text {

// The C1 control (U+0080 to U+009F) whose two UTF-8 bytes start at `pos`:
// its code, 0x80 to 0x9F; 0 where none starts there. A terminal may take
// U+009B as the start of a control sequence.
unsigned char c1_control_at(std::string_view s, std::size_t pos);

// Whether `s` holds a C0 control, DEL or a C1 control.
bool holds_control_character(std::string_view s);

// C0 controls other than line feed and tab, DEL and C1 controls written as
// the visible text "\xNN".
std::string neutralize_controls(std::string_view s);

// The first `max_code_points` code points of `s`, and "..." after them when
// `s` holds more: a bounded quote of foreign text in a message.
std::string excerpt(std::string_view s, std::size_t max_code_points);

}  // namespace vorn_cli::text
