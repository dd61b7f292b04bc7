#pragma once

// The client's invalid-value error: a value that is wrong for its purpose.
// The entry point turns it into one "ERROR: " line and exit status 2; the
// command tree's own input error derives from it.

#include <stdexcept>

namespace vorn_cli {

class InvalidValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace vorn_cli
