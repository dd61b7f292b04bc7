/*
 * Reads the system clock as whole seconds since the epoch, and the steady clock as nanoseconds
 * from its own start; duration_cast truncates toward zero.
 */
#include "base/clock.h"

#include <chrono>

namespace vorn_policy::base {

std::int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t SteadyNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace vorn_policy::base
