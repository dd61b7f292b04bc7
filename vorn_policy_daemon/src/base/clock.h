#pragma once

// The daemon's two clocks. What is stored or answered is wall-clock seconds;
// elapsed times, time-outs and due times belong on the monotonic clock, so
// that a stepped wall clock neither fires nor postpones them. No state; any
// thread may call them.

#include <cstdint>

namespace vorn_policy::base {

// Wall-clock seconds since the epoch, as stored in the database and answers.
std::int64_t NowUnixSeconds();

// Monotonic nanoseconds, for elapsed times and deadlines.
std::int64_t SteadyNowNanos();

}  // namespace vorn_policy::base
