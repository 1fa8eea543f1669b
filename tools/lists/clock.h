// SPDX-License-Identifier: MIT
// The clocks of the list formats, each read and written in one place:
// [[H:]M:]S[.f] (ogm, psc, Matroska, txt, a description's, csv's), seconds
// with decimals (csv, Audacity), and the rounding of the library's seconds
// to a format's units. CUE's frames are CUE's alone, in cue.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace chapters_tool {

// [-][[H:]M:]S[.fffffffff] in nanoseconds: hours of any width, minutes and
// seconds below 60 once a larger unit stands before them.
std::optional<std::int64_t> clockValue(std::string_view text);

// Refuses a clock that does not read: with its fault (a minute or a second
// past 59) where it has one, else with `otherwise`.
[[noreturn]] void refuseClock(int line, std::string_view text, std::string otherwise);

// [-]S[.fffffffff] in nanoseconds.
std::optional<std::int64_t> decimalSeconds(std::string_view text);

// HH:MM:SS.mmm of whole milliseconds; H:MM:SS.mmm when `padHours` is false.
// The hours take more digits when they need them.
std::string millisClock(long long millis, bool padHours = true);

// Seconds with three decimals, exact to the millisecond.
std::string secondsText(long long millis);

// Whole milliseconds (or other units) in `seconds`, rounded to the nearest from
// the exact value of the double; an exact half to even.
long long roundedUnits(double seconds, int unitsPerSecond);

}  // namespace chapters_tool
