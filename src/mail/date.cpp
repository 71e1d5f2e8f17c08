// Reading the Date header of a message into a UTC point in time.
//
// Each layout is read by Howard Hinnant's date library; this file only decides which layouts
// are tried, in which order, and what counts as a match.
#include <array>
#include <chrono>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <date/date.h>

#include "mail/imap_client.hpp"

namespace velmorind::mail {
namespace {

using Seconds = date::sys_time<std::chrono::seconds>;

constexpr const char* kWithWeekdayAndOffset = "%a, %d %b %Y %H:%M:%S %z";
constexpr const char* kWithOffset = "%d %b %Y %H:%M:%S %z";
constexpr const char* kWithWeekday = "%a, %d %b %Y %H:%M:%S";
constexpr const char* kPlain = "%d %b %Y %H:%M:%S";

// Zero offsets and zone comments that some senders append; dropped before the second try.
constexpr std::array<std::string_view, 4> kNoise = {" +0000", " -0000", " (KST)", " (UTC)"};

// Length of the Unicode white-space character (as str::trim knows it) that starts at `s`, or 0.
std::size_t leading_space_length(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
    // U+0085, U+00A0
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
    // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    if (starts("\xE1\x9A\x80") || starts("\xE3\x80\x80") || starts("\xE2\x81\x9F")) return 3;
    if (s.size() >= 3 && starts("\xE2\x80")) {
        const auto t = static_cast<unsigned char>(s[2]);
        if (t <= 0x8A || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
    }
    return 0;
}

std::size_t trailing_space_length(std::string_view s) {
    for (std::size_t n : {1u, 2u, 3u}) {
        if (s.size() >= n && leading_space_length(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = leading_space_length(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space_length(s)) s.remove_suffix(n);
    return s;
}

void remove_all(std::string& text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
        out.append(text, from, at - from);
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// date 3.0.1 negates its "no offset" marker (the lowest minutes value, an overflow) when %z
// meets a '-' that is not followed by two digits. In these layouts a '-' can only start an
// offset or a negative year, and neither is valid without two digits after it (a negative
// year is outside what DateTime holds anyway), so such texts are refused before the library
// reads them.
bool minus_signs_are_safe(std::string_view text) {
    for (std::size_t at = text.find('-'); at != std::string_view::npos; at = text.find('-', at + 1)) {
        if (at + 2 >= text.size() || !is_digit(text[at + 1]) || !is_digit(text[at + 2])) return false;
    }
    return true;
}

// Reads `text` with `format`; a match must consume the whole text. A %z offset, when the
// format has one, is applied by the library (the result is UTC); without it the clock time
// is taken as UTC.
std::optional<DateTime> read_as(const std::string& text, const char* format) {
    if (!minus_signs_are_safe(text)) return std::nullopt;
    std::istringstream in(text);
    in.imbue(std::locale::classic());  // English day and month names whatever the user's locale
    Seconds tp{};
    in >> date::parse(format, tp);
    if (in.fail() || in.peek() != std::istringstream::traits_type::eof()) return std::nullopt;

    // DateTime counts nanoseconds in 64 bits (about 1677 to 2262); a date outside cannot be held.
    using Nanos = std::chrono::nanoseconds;
    constexpr auto lowest = std::chrono::ceil<std::chrono::seconds>(date::sys_time<Nanos>::min());
    constexpr auto highest = std::chrono::floor<std::chrono::seconds>(date::sys_time<Nanos>::max());
    if (tp < lowest || tp > highest) return std::nullopt;
    return DateTime{std::chrono::time_point_cast<Nanos>(tp), false};
}

}  // namespace

std::optional<DateTime> parse_date(std::string_view raw) {
    const std::string trimmed(trim(raw));

    for (const char* f : {kWithWeekdayAndOffset, kWithOffset}) {
        if (auto dt = read_as(trimmed, f)) return dt;
    }

    std::string cleaned = trimmed;
    for (std::string_view noise : kNoise) remove_all(cleaned, noise);

    // An offset still present here (e.g. "+0900 (KST)" lost its comment) is applied like in
    // the first try, so the time stays right.
    for (const char* f : {kWithWeekdayAndOffset, kWithOffset, kWithWeekday, kPlain}) {
        if (auto dt = read_as(cleaned, f)) return dt;
    }
    return std::nullopt;
}

}  // namespace velmorind::mail
