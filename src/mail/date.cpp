// Reading the Date header of a message into a UTC point in time.
//
// The RFC 5322 date-time (with the obsolete forms real mailers still send) is read by hand,
// field by field; a text it does not read goes on to the strftime layouts, each read by
// Howard Hinnant's date library, so every text those layouts read keeps its result.
#include "mail/date.hpp"

#include <array>
#include <chrono>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <date/date.h>

#include "mail/ascii.hpp"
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

// DateTime counts nanoseconds in 64 bits (about 1677 to 2262); a date outside cannot be held.
std::optional<DateTime> to_date_time(Seconds tp) {
    using Nanos = std::chrono::nanoseconds;
    constexpr auto lowest = std::chrono::ceil<std::chrono::seconds>(date::sys_time<Nanos>::min());
    constexpr auto highest = std::chrono::floor<std::chrono::seconds>(date::sys_time<Nanos>::max());
    if (tp < lowest || tp > highest) return std::nullopt;
    return DateTime{std::chrono::time_point_cast<Nanos>(tp), false};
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
    return to_date_time(tp);
}


// RFC 5322 3.3 with the obsolete syntax of 4.3, over the trimmed text.
class Rfc5322Reader {
public:
    explicit Rfc5322Reader(std::string_view text) : s_(text) {}

    std::optional<DateTime> read() {
        skip_cfws();
        if (is_alpha(peek())) {  // day-of-week: a name, not checked against the date
            if (!name(kDayNames, 7)) return std::nullopt;
            skip_cfws();
            if (!take(',')) return std::nullopt;
            skip_cfws();
        }
        int day = 0;
        if (!number(1, 2, day)) return std::nullopt;
        skip_cfws();
        const int month = name(kMonthNames, 12);
        if (month == 0) return std::nullopt;
        skip_cfws();
        int year = 0;
        const std::size_t year_digits = number(2, 9, year);
        if (year_digits == 0) return std::nullopt;
        if (year_digits == 2) year += year < 50 ? 2000 : 1900;
        if (year_digits == 3) year += 1900;
        skip_cfws();
        int hour = 0, minute = 0, second = 0;
        if (!number(1, 2, hour)) return std::nullopt;
        skip_cfws();
        if (!take(':')) return std::nullopt;
        skip_cfws();
        if (!number(1, 2, minute)) return std::nullopt;
        skip_cfws();
        if (take(':')) {
            skip_cfws();
            if (!number(1, 2, second)) return std::nullopt;
            skip_cfws();
        }
        int offset_minutes = 0;
        if (!at_end() && !zone(offset_minutes)) return std::nullopt;
        skip_cfws();
        if (!at_end()) return std::nullopt;

        // A leap second cannot be held; the record would need to know which one it is.
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                       date::day{static_cast<unsigned>(day)}};
        if (!ymd.ok()) return std::nullopt;
        const Seconds tp = date::sys_days{ymd} + std::chrono::hours{hour} +
                           std::chrono::minutes{minute - offset_minutes} +
                           std::chrono::seconds{second};
        return to_date_time(tp);
    }

private:
    static constexpr std::array<std::string_view, 7> kDayNames = {
        "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
    static constexpr std::array<std::string_view, 12> kMonthNames = {
        "january", "february", "march", "april", "may", "june", "july", "august",
        "september", "october", "november", "december"};

    static bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    bool at_end() const { return i_ >= s_.size(); }
    bool take(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++i_;
        return true;
    }

    // Folding white space and comments (nested, with quoted pairs), anywhere between tokens.
    void skip_cfws() {
        for (;;) {
            const int c = peek();
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++i_;
            } else if (c == '(') {
                if (!skip_comment()) return;
            } else {
                return;
            }
        }
    }
    bool skip_comment() {
        const std::size_t start = i_;
        int depth = 0;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '\\') {
                if (i_ < s_.size()) ++i_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return true;
            }
        }
        i_ = start;  // an unclosed comment is left for the caller to refuse
        return false;
    }

    // From min to max digits; the count read, or 0.
    std::size_t number(std::size_t min, std::size_t max, int& value) {
        std::size_t n = 0;
        value = 0;
        while (n < max && peek() >= '0' && peek() <= '9') {
            value = value * 10 + (s_[i_++] - '0');
            ++n;
        }
        if (n < min || (peek() >= '0' && peek() <= '9')) return 0;
        return n;
    }

    // A name given in full or by its first three letters, in any letter case; its 1-based
    // index, or 0.
    template <std::size_t N>
    int name(const std::array<std::string_view, N>& names, int count) {
        std::size_t end = i_;
        while (end < s_.size() && is_alpha(static_cast<unsigned char>(s_[end]))) ++end;
        const std::string_view word = s_.substr(i_, end - i_);
        if (word.size() < 3) return 0;
        for (int k = 0; k < count; ++k) {
            const std::string_view full = names[static_cast<std::size_t>(k)];
            if (word.size() != 3 && word.size() != full.size()) continue;
            bool same = true;
            for (std::size_t j = 0; j < word.size() && same; ++j) same = ascii::to_lower(word[j]) == full[j];
            if (same) {
                i_ = end;
                return k + 1;
            }
        }
        return 0;
    }

    // "+hhmm" / "-hhmm", or an obsolete zone name; military letters count as -0000 (4.3).
    bool zone(int& offset_minutes) {
        const int c = peek();
        if (c == '+' || c == '-') {
            ++i_;
            int hhmm = 0;
            if (number(4, 4, hhmm) != 4 || hhmm % 100 > 59) return false;
            offset_minutes = (hhmm / 100) * 60 + hhmm % 100;
            if (c == '-') offset_minutes = -offset_minutes;
            return true;
        }
        std::size_t end = i_;
        while (end < s_.size() && is_alpha(static_cast<unsigned char>(s_[end]))) ++end;
        std::string word(s_.substr(i_, end - i_));
        for (char& ch : word) ch = ascii::to_lower(ch);
        struct Named {
            std::string_view name;
            int hours;
        };
        static constexpr Named kZones[] = {{"ut", 0},   {"gmt", 0},  {"z", 0},    {"est", -5},
                                           {"edt", -4}, {"cst", -6}, {"cdt", -5}, {"mst", -7},
                                           {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
        for (const Named& z : kZones) {
            if (word == z.name) {
                offset_minutes = z.hours * 60;
                i_ = end;
                return true;
            }
        }
        if (word.size() == 1 && word[0] != 'j') {
            offset_minutes = 0;
            i_ = end;
            return true;
        }
        return false;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

namespace detail {

std::optional<DateTime> parse_rfc5322_date(std::string_view trimmed) {
    return Rfc5322Reader(trimmed).read();
}

std::optional<DateTime> parse_date_by_layouts(std::string_view raw) {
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

}  // namespace detail

std::optional<DateTime> parse_date(std::string_view raw) {
    if (auto dt = detail::parse_rfc5322_date(trim(raw))) return dt;
    return detail::parse_date_by_layouts(raw);
}

}  // namespace velmorind::mail
