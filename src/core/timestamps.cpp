/*
 * Parses ISO 8601 timestamps into normalized UTC text and formats epoch times in that form, using
 * only integer calendar arithmetic. normalize_timestamp drives a Reader cursor through read_date,
 * one separator, read_time and read_offset, each consuming its part or failing. The resulting
 * epoch seconds and microseconds go to format_utc. days_from_civil and civil_from_days convert
 * between proleptic Gregorian dates and days since 1970-01-01. Output looks like
 * YYYY-MM-DDTHH:MM:SS[.fraction]+00:00, and normalize_timestamp and format_epoch_millis accept
 * only years 1 to 9999.
 */
#include "core/timestamps.hpp"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace tarnwick {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March so the leap day falls at the end. E.g. 2000-03-01: era 5,
    // year_of_era 0, day_of_year 0, giving 5 * 146097 - 719468 = 11017.
    year -= month <= 2 ? 1 : 0;
    // Floor division on negative years; an era is a 400-year cycle of 146097 days.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the day count from 0000-03-01 to 1970-01-01, moving the origin to the Unix epoch.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(std::int64_t days) {
    // Inverse of days_from_civil. E.g. days 0 gives era 4, day_of_era 135080, year_of_era 369,
    // day_of_year 306 and mp 10, so month 1, day 1 and year 369 + 1600 + 1 = 1970.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool leap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
    // month must be 1 to 12; read_date checks that before calling.
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : lengths[month - 1];
}

// A cursor over the text that reads fixed-width digit groups.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool digits(std::size_t count, unsigned& value) {
        // The cursor moves only when all count characters are digits, so a failed read leaves the
        // position unchanged.
        if (pos_ + count > text_.size()) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        pos_ += count;
        return true;
    }
    bool accept(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool peek_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
    bool at_end() const { return pos_ == text_.size(); }
    // Skips a lead byte and its continuation bytes, so a multi-byte separator is passed over
    // whole.
    void skip_code_point() {
        do {
            ++pos_;
        } while (pos_ < text_.size() && (static_cast<unsigned char>(text_[pos_]) & 0xC0) == 0x80);
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Calendar date YYYY-MM-DD / YYYYMMDD or week date YYYY-Www[-D] / YYYYWww[D], as days since the epoch.
bool read_date(Reader& in, std::int64_t& days) {
    unsigned year = 0;
    // Exactly four digits; year 0 is rejected.
    if (!in.digits(4, year) || year < 1) {
        return false;
    }
    // A hyphen after the year selects the extended form for the rest of the date.
    const bool hyphens = in.accept('-');
    if (in.accept('W')) {
        unsigned week = 0;
        unsigned weekday = 1;
        if (!in.digits(2, week)) {
            return false;
        }
        // The weekday defaults to 1 (Monday); the extended form needs its own hyphen before it,
        // and the basic form reads it when a digit follows.
        if ((hyphens ? in.accept('-') : in.peek_digit()) && !in.digits(1, weekday)) {
            return false;
        }
        // ISO week 1 is the week that holds January 4th; weeks start on Monday.
        const std::int64_t jan4 = days_from_civil(year, 1, 4);
        // Day 0 was a Thursday, so + 3 maps Monday to 0; + 7 keeps negative counts non-negative.
        // E.g. 2024-01-04 is day 19726, 19726 % 7 = 0, giving 3, Thursday.
        const std::int64_t jan4_weekday = ((jan4 % 7) + 7 + 3) % 7;  // 0 = Monday
        if (week < 1 || week > 53 || weekday < 1 || weekday > 7) {
            return false;
        }
        const std::int64_t monday_week1 = jan4 - jan4_weekday;
        const std::int64_t dec28 = days_from_civil(year, 12, 28);
        // December 28th lies in the year's last ISO week, so this gives 52 or 53; for 2024, (20084
        // - 19723) / 7 + 1 = 52.
        const std::int64_t last_week = (dec28 - monday_week1) / 7 + 1;
        if (week > last_week) {
            return false;
        }
        // E.g. 2024-W01-1 gives 19723, which is 2024-01-01.
        days = monday_week1 + (week - 1) * 7 + (weekday - 1);
        return true;
    }
    unsigned month = 0;
    unsigned day = 0;
    // With a hyphen after the year one is required before the day; without it, a hyphen here makes
    // the day read fail.
    if (!in.digits(2, month) || (hyphens && !in.accept('-')) || !in.digits(2, day)) {
        return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        return false;
    }
    days = days_from_civil(year, month, day);
    return true;
}

// HH:MM[:SS[.f]] or HHMM[SS[.f]]; the fraction keeps six digits at most.
bool read_time(Reader& in, std::int64_t& seconds, std::int64_t& micros) {
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    if (!in.digits(2, hour)) {
        return false;
    }
    const bool colons = in.accept(':');
    if (!in.digits(2, minute)) {
        return false;
    }
    micros = 0;
    // Seconds are optional: the extended form needs a second colon, the basic form a following
    // digit.
    if ((colons && in.accept(':')) || (!colons && in.peek_digit())) {
        if (!in.digits(2, second)) {
            return false;
        }
        // A fraction accepts a dot or comma, only after seconds, and needs at least one digit.
        if (in.accept('.') || in.accept(',')) {
            if (!in.peek_digit()) {
                return false;
            }
            // Each digit adds digit * scale, so .5 gives 500000; from the seventh digit scale is
            // 0, so further digits are consumed but ignored.
            std::int64_t scale = 100000;
            while (in.peek_digit()) {
                unsigned digit = 0;
                in.digits(1, digit);
                micros += digit * scale;
                scale /= 10;
            }
        }
    }
    // Hour 24 and second 60 are rejected.
    if (hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    seconds = hour * 3600 + minute * 60 + second;
    return true;
}

// +HH[:MM[:SS]] or +HH[MM[SS]]; returns the offset in seconds east of UTC.
bool read_offset(Reader& in, std::int64_t& offset) {
    int sign = 0;
    // An offset is required; normalize_timestamp has already replaced Z with +00:00.
    if (in.accept('+')) {
        sign = 1;
    } else if (in.accept('-')) {
        sign = -1;
    } else {
        return false;
    }
    unsigned hours = 0;
    unsigned minutes = 0;
    unsigned seconds = 0;
    if (!in.digits(2, hours)) {
        return false;
    }
    const bool colons = in.accept(':');
    if (colons || in.peek_digit()) {
        if (!in.digits(2, minutes)) {
            return false;
        }
        if ((colons && in.accept(':')) || (!colons && in.peek_digit())) {
            if (!in.digits(2, seconds)) {
                return false;
            }
        }
    }
    if (hours > 23 || minutes > 59 || seconds > 59) {
        return false;
    }
    // The sign covers the whole offset; e.g. -05:30 gives -19800.
    offset = sign * static_cast<std::int64_t>(hours * 3600 + minutes * 60 + seconds);
    return true;
}

std::string format_utc(std::int64_t epoch_seconds, std::int64_t micros, bool always_fraction,
                       int fraction_digits) {
    // Floor division puts times before 1970 on the previous day; e.g. -1 gives days -1 and
    // second_of_day 86399, 1969-12-31T23:59:59.
    const std::int64_t days = epoch_seconds >= 0 ? epoch_seconds / 86400 : (epoch_seconds - 86399) / 86400;
    const std::int64_t second_of_day = epoch_seconds - days * 86400;
    const Civil date = civil_from_days(days);
    char buffer[64];
    int length = std::snprintf(
        buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(date.year),
        date.month, date.day, static_cast<long long>(second_of_day / 3600),
        static_cast<long long>(second_of_day / 60 % 60), static_cast<long long>(second_of_day % 60));
    std::string out(buffer, static_cast<std::size_t>(length));
    // The fraction is printed with six digits and then cut to fraction_digits; e.g. 123000 micros
    // with 3 digits keeps .123. With always_fraction false a zero fraction is left out.
    if (always_fraction || micros != 0) {
        length = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
        out.append(buffer, static_cast<std::size_t>(1 + fraction_digits));
    }
    return out + "+00:00";
}

}  // namespace

Json normalize_timestamp(const Json& value) {
    if (!value.is_string()) {
        return nullptr;
    }
    std::string text = value.get<std::string>();
    // Every Z is replaced, not only a trailing one.
    for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at)) {
        text.replace(at, 1, "+00:00");
    }
    Reader in(text);
    std::int64_t days = 0;
    std::int64_t seconds = 0;
    std::int64_t micros = 0;
    std::int64_t offset = 0;
    // A date without a time yields null.
    if (!read_date(in, days) || in.at_end()) {
        return nullptr;
    }
    in.skip_code_point();  // any one separator character
    if (!read_time(in, seconds, micros) || !read_offset(in, offset) || !in.at_end()) {
        return nullptr;
    }
    // Subtracting the offset gives UTC; e.g. 2024-01-01T01:00:00+01:00 gives 19723 * 86400 + 3600
    // - 3600 = 1704067200.
    const std::int64_t utc = days * 86400 + seconds - offset;
    // Years 1 to 9999 only, as before the conversion.
    if (utc < days_from_civil(1, 1, 1) * 86400 || utc >= days_from_civil(10000, 1, 1) * 86400) {
        return nullptr;
    }
    return format_utc_micros(utc, micros);
}

std::string format_millis_utc(std::chrono::system_clock::time_point time) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    // Floor division keeps the fraction non-negative; e.g. -1500 micros gives seconds -1 and
    // millis 998.
    const std::int64_t seconds = micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000;
    const std::int64_t millis = (micros - seconds * 1000000) / 1000;
    // Always three fraction digits, even when they are zero.
    return format_utc(seconds, millis * 1000, true, 3);
}

std::string format_utc_micros(std::int64_t epoch_seconds, std::int64_t micros) {
    // Six fraction digits, left out entirely when micros is 0.
    return format_utc(epoch_seconds, micros, false, 6);
}

std::optional<std::string> format_epoch_millis(std::int64_t millis) {
    // Checked before any arithmetic, so values near the integer limits cannot overflow.
    constexpr std::int64_t first = -62135596800000;  // 0001-01-01T00:00:00.000
    constexpr std::int64_t last = 253402300799999;   // 9999-12-31T23:59:59.999
    if (millis < first || millis > last) {
        return std::nullopt;
    }
    // E.g. -1 ms gives seconds -1 and 999000 micros, 1969-12-31T23:59:59.999.
    const std::int64_t seconds = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
    return format_utc(seconds, (millis - seconds * 1000) * 1000, true, 3);
}

std::string now() {
    // The current system time, to the millisecond.
    return format_millis_utc(std::chrono::system_clock::now());
}

}  // namespace tarnwick
