#pragma once

#include <cstdint>

namespace vorn_policy::base {

// Wall-clock seconds since the epoch, as stored in the database and answers.
std::int64_t NowUnixSeconds();

// Monotonic nanoseconds, for elapsed times and deadlines.
std::int64_t SteadyNowNanos();

}  // namespace vorn_policy::base
