#pragma once

// The error of bad operator input and of local file or terminal problems
// met by a command: the entry point prints "ERROR: " and the message on
// standard error and ends with exit status 2.

#include "protocol/errors.h"

namespace vorn_cli {

class CliInputError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

}  // namespace vorn_cli
