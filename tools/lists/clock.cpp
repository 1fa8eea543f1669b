// SPDX-License-Identifier: MIT
#include "lists/clock.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "lists/list_text.h"

namespace chapters_tool {

namespace {

// ".5", ".123456789": a fraction of a second in nanoseconds.
std::optional<std::int64_t> fractionValue(std::string_view digits) {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    const auto value = digitsValue(digits);
    if (!value) return std::nullopt;
    std::int64_t scaled = *value;
    for (std::size_t i = digits.size(); i < 9; ++i) scaled *= 10;
    return scaled;
}

std::optional<std::int64_t> secondsWithFraction(std::string_view text, std::int64_t wholeLimit) {
    const std::size_t dot = text.find('.');
    const auto whole = digitsValue(text.substr(0, dot));
    if (!whole || *whole > wholeLimit) return std::nullopt;
    std::int64_t fraction = 0;
    if (dot != std::string_view::npos) {
        const auto value = fractionValue(text.substr(dot + 1));
        if (!value) return std::nullopt;
        fraction = *value;
    }
    return *whole * nanosPerSecond + fraction;
}

// [[H:]M:]S[.fff]: hours of any width, minutes and seconds below 60 once a
// larger unit stands before them.
std::optional<std::int64_t> unsignedClock(std::string_view text) {
    const std::vector<std::string_view> fields = fieldsOf(text, ':');
    if (fields.size() > 3) return std::nullopt;
    const std::size_t last = fields.size() - 1;
    const auto seconds = secondsWithFraction(fields[last], last == 0 ? latestStart / nanosPerSecond : 59);
    if (!seconds || (last > 0 && fields[last].substr(0, fields[last].find('.')).size() > 2)) return std::nullopt;
    // Whole seconds first: nine digits of hours would overflow as nanoseconds.
    std::int64_t wholeSeconds = *seconds / nanosPerSecond;
    std::int64_t unit = 60;
    for (std::size_t i = last; i-- > 0; unit *= 60) {
        const auto value = digitsValue(fields[i], i == 0 ? 9 : 2);
        if (!value || (i > 0 && *value > 59)) return std::nullopt;
        wholeSeconds += *value * unit;
    }
    if (wholeSeconds >= latestStart / nanosPerSecond) return std::nullopt;
    return wholeSeconds * nanosPerSecond + *seconds % nanosPerSecond;
}

// Why a text shaped as a clock holds no time: a minute or a second past 59
// after a larger unit. Empty for any other text, so that the caller's own
// reason stands.
std::string clockFault(std::string_view text) {
    std::vector<std::string_view> fields = fieldsOf(!text.empty() && text.front() == '-' ? text.substr(1) : text, ':');
    fields.back() = fields.back().substr(0, fields.back().find('.'));
    if (fields.size() < 2 || fields.size() > 3) return {};
    for (const std::string_view field : fields)
        if (!digitsValue(field)) return {};
    const char* const units[] = {"minute", "second"};
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const char* unit = units[i + 2 - fields.size()];
        if (*digitsValue(fields[i]) > 59)
            return "\"" + std::string(text) + "\" has " + unit + " " + std::string(fields[i]) +
                   "; minutes and seconds run to 59";
    }
    return {};
}

// The one clock of the lists, "H:MM:SS.mmm" with its hours padded or not;
// the sign apart, so that a start just below zero still shows as negative.
std::string clockOf(bool negative, long long millis, bool padHours) {
    char text[64];
    std::snprintf(text, sizeof text, padHours ? "%s%02lld:%02lld:%02lld.%03lld" : "%s%lld:%02lld:%02lld.%03lld",
                  negative ? "-" : "", millis / 3600000, millis / 60000 % 60, millis / 1000 % 60, millis % 1000);
    return text;
}

}  // namespace

std::optional<std::int64_t> clockValue(std::string_view text) { return signedStart(text, unsignedClock); }

[[noreturn]] void refuseClock(int line, std::string_view text, std::string otherwise) {
    const std::string fault = clockFault(text);
    refuse(line, fault.empty() ? std::move(otherwise) : fault);
}

std::optional<std::int64_t> decimalSeconds(std::string_view text) {
    return signedStart(text, [](std::string_view t) { return secondsWithFraction(t, latestStart / nanosPerSecond); });
}

std::string millisClock(long long millis, bool padHours) {
    return clockOf(millis < 0, millis < 0 ? -millis : millis, padHours);
}

std::string clockText(std::int64_t nanoseconds) {
    const bool negative = nanoseconds < 0;
    return clockOf(negative, static_cast<long long>((negative ? -nanoseconds : nanoseconds) / 1000000), true);
}

std::string secondsText(long long millis) {
    const long long magnitude = millis < 0 ? -millis : millis;
    return std::string(millis < 0 ? "-" : "") +
           formatted("%lld.%03lld", magnitude / 1000, magnitude % 1000, 0, 0);
}


long long roundedUnits(double seconds, int unitsPerSecond) {
    const double scaled = seconds * unitsPerSecond;
    // The product's rounding error, exactly: the double's own value decides a
    // product that lands on a half (1.0005 s lies below 1000.5 ms).
    const double error = std::fma(seconds, unitsPerSecond, -scaled);
    const double below = std::floor(scaled);
    if (scaled - below == 0.5 && error != 0) {
        return static_cast<long long>(error > 0 ? below + 1 : below);
    }
    // An exact half goes to even, as printf rounds the table's seconds.
    return static_cast<long long>(std::nearbyint(scaled));
}

}  // namespace chapters_tool
