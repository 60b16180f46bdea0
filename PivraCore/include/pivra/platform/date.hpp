#pragma once
// A point in time: seconds since 2001-01-01 00:00:00 UTC, the stored form of dates.

#include <compare>

namespace pivra {

struct Date {
    // Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
    static constexpr double unixEpochOffset = 978307200.0;

    double timeIntervalSinceReferenceDate = 0;

    static Date now() noexcept;
    static constexpr Date fromUnixTime(double seconds) noexcept { return Date{seconds - unixEpochOffset}; }
    constexpr double unixTime() const noexcept { return timeIntervalSinceReferenceDate + unixEpochOffset; }

    friend constexpr auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace pivra
