/*
 * Decides whether one typed answer counts as consent. ask_confirmation writes the prompt to a
 * console, reads one line from standard input and passes it to is_consent.
 */
#include "commands/confirmation.h"

#include <iostream>
#include <string>

#include "term/console.h"
#include "text/white_space.h"

namespace vorn_cli {

bool is_consent(std::string_view answer) {
  std::string lowered(text::trim(answer));
  for (char& c : lowered) {
    // Only ASCII letters are folded, so a fullwidth y never equals "y".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered == "y" || lowered == "yes";
}

bool ask_confirmation(std::string_view prompt, Console& console) {
  console.write_raw(prompt);
  std::string line;
  if (!std::getline(std::cin, line)) {
    // Nothing was typed: end the prompt's line before the refusal.
    console.write_raw("\n");
    return false;
  }
  return is_consent(line);
}

}  // namespace vorn_cli
