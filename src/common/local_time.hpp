// The wall clock in the computer's own time zone, for what a person reads as a time of day: the
// journal's stamps and the day a daily goal counts from.
#pragma once

#include <ctime>

namespace ambla {

// `when` broken down in local time (thread-safe on every platform, unlike std::localtime).
std::tm localTime(std::time_t when);

}  // namespace ambla
