// Reading the Date header of a message into a UTC point in time.
//
// The RFC 5322 date-time (with the obsolete forms real mailers still send) is read by hand,
// field by field; a text it does not read goes on to the strftime layouts, each read by
// Howard Hinnant's date library, so every text those layouts read keeps its result. Only what
// neither reads is tried once more with the looser shapes seen in real mail (no comma after the
// day name, a 12-hour clock, the month first, zone names nobody listed, a header that lost its
// line break after the zone).
#include "mail/mime/date.hpp"

#include <array>
#include <chrono>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <date/date.h>

#include "mail/ascii.hpp"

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

// date 3.0.1 reads %S into a long double that it leaves unset when no digit follows, and then
// converts it (undefined behaviour). The layouts' only colons are the two of the time, so the
// seconds field starts after the second colon of the text.
bool seconds_are_digits(std::string_view text) {
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos) return true;
    const std::size_t second = text.find(':', first + 1);
    if (second == std::string_view::npos) return true;
    return second + 1 < text.size() && is_digit(text[second + 1]);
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
    if (!minus_signs_are_safe(text) || !seconds_are_digits(text)) return std::nullopt;
    std::istringstream in(text);
    in.imbue(std::locale::classic());  // English day and month names whatever the user's locale
    Seconds tp{};
    in >> date::parse(format, tp);
    if (in.fail() || in.peek() != std::istringstream::traits_type::eof()) return std::nullopt;
    return to_date_time(tp);
}


// RFC 5322 3.3 with the obsolete syntax of 4.3, over the trimmed text. The loose reading adds
// what real mailers write besides: the comma after the day name left out, the month before
// the day ("Thursday, April 09, 2003 9:00 AM"), a day with a leading zero ("029"), a 12-hour
// clock, a three-digit offset ("-600"; "+070", which is no hours and minutes, as an unknown
// zone), a zone name outside the RFC's list (read as -0000, as its 4.3 says for an unknown
// zone), and anything after the zone and a blank (a next header that was not put on a line of
// its own).
class Rfc5322Reader {
public:
    enum class Mode { strict, loose };
    Rfc5322Reader(std::string_view text, Mode mode) : s_(text), loose_(mode == Mode::loose) {}

    std::optional<DateTime> read() {
        skip_cfws();
        int day = 0;
        int month = 0;
        if (is_alpha(peek())) {  // day-of-week: a name, not checked against the date
            if (!name(kDayNames, 7)) return std::nullopt;
            skip_cfws();
            if (!take(',') && !loose_) return std::nullopt;
            skip_cfws();
            if (loose_ && is_alpha(peek())) {  // month day, year
                month = name(kMonthNames, 12);
                if (month == 0) return std::nullopt;
                skip_cfws();
                if (!read_day(day)) return std::nullopt;
                skip_cfws();
                take(',');
                skip_cfws();
            }
        }
        if (month == 0) {
            if (!read_day(day)) return std::nullopt;
            skip_cfws();
            month = name(kMonthNames, 12);
            if (month == 0) return std::nullopt;
            skip_cfws();
        }
        int year = 0;
        const std::size_t year_digits = number(2, 9, year);
        if (year_digits == 0) return std::nullopt;
        if (year_digits == 2) year += year < 50 ? 2000 : 1900;
        if (year_digits == 3) year += 1900;
        // date::year holds 16 bits; a larger year would wrap into a wrong date.
        if (year > 9999) return std::nullopt;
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
        if (loose_ && !twelve_hour_clock(hour)) return std::nullopt;
        int offset_minutes = 0;
        if (!at_end() && !zone(offset_minutes)) return std::nullopt;
        const std::size_t after_zone = i_;
        skip_cfws();
        if (!at_end() && !(loose_ && i_ > after_zone && peek() != '(')) return std::nullopt;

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

    // One or two digits; the loose reading also takes one more leading zero ("029").
    bool read_day(int& day) {
        if (loose_ && peek() == '0' && i_ + 3 < s_.size() && is_digit(s_[i_ + 1]) &&
            is_digit(s_[i_ + 2])) {
            ++i_;
        }
        return number(1, 2, day) != 0;
    }

    // "AM" / "PM" after the time, if there: 12 AM is midnight, 12 PM noon.
    bool twelve_hour_clock(int& hour) {
        const std::string_view w = word();
        const bool am = ascii::iequals(w, "am");
        if (!am && !ascii::iequals(w, "pm")) return true;
        if (hour < 1 || hour > 12) return false;
        hour = hour % 12 + (am ? 0 : 12);
        i_ += w.size();
        skip_cfws();
        return true;
    }

    // The letters and digits that start at the reading position (not taken).
    std::string_view word() const {
        std::size_t end = i_;
        while (end < s_.size() && (is_alpha(static_cast<unsigned char>(s_[end])) || is_digit(s_[end]))) ++end;
        return s_.substr(i_, end - i_);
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

    // "+hhmm" / "-hhmm" (loosely also "-hmm"), or an obsolete zone name; military letters count
    // as -0000 (4.3), and so, loosely, does any other name.
    bool zone(int& offset_minutes) {
        const int c = peek();
        if (c == '+' || c == '-') {
            ++i_;
            int hhmm = 0;
            const std::size_t digits = number(3, 4, hhmm);
            if (digits != 4 && !(loose_ && digits == 3)) return false;
            if (hhmm % 100 > 59) {
                if (digits == 4) return false;
                // "+070", cut short from "+0700": which offset it was is not known, so it reads
                // as -0000, as an unknown zone does, and the clock time stands.
                offset_minutes = 0;
                return true;
            }
            offset_minutes = (hhmm / 100) * 60 + hhmm % 100;
            if (c == '-') offset_minutes = -offset_minutes;
            return true;
        }
        const std::string_view token = word();
        std::string letters(token.substr(0, std::min(token.size(), token.find_first_of("0123456789"))));
        for (char& ch : letters) ch = ascii::to_lower(ch);
        const std::size_t end = i_ + letters.size();
        struct Named {
            std::string_view name;
            int hours;
        };
        static constexpr Named kZones[] = {{"ut", 0},   {"gmt", 0},  {"z", 0},    {"est", -5},
                                           {"edt", -4}, {"cst", -6}, {"cdt", -5}, {"mst", -7},
                                           {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
        for (const Named& z : kZones) {
            if (letters == z.name) {
                offset_minutes = z.hours * 60;
                i_ = end;
                return true;
            }
        }
        if (token.size() == 1 && letters[0] != 'j') {
            offset_minutes = 0;
            i_ = end;
            return true;
        }
        // A name the RFC does not list ("KST", "CET", "H0500"): its meaning is not known.
        if (loose_ && !letters.empty() && token.size() >= 2) {
            offset_minutes = 0;
            i_ += token.size();
            return true;
        }
        return false;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    bool loose_;
};

}  // namespace

namespace detail {

std::optional<DateTime> parse_rfc5322_date(std::string_view trimmed) {
    return Rfc5322Reader(trimmed, Rfc5322Reader::Mode::strict).read();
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

namespace {

// Whether a comment stands before more text. The layouts drop " (KST)" and " (UTC)" before
// their second try, which joins the tokens around such a comment into other ones ("1 Jan 200
// (UTC)01:00" becomes "1 Jan 20001:00"); there the layouts' reading, if they have one, stands.
bool comment_before_more(std::string_view trimmed) {
    const std::size_t open = trimmed.find('(');
    if (open == std::string_view::npos) return false;
    const std::size_t close = trimmed.find(')', open);
    return close != std::string_view::npos && close + 1 < trimmed.size();
}

}  // namespace

std::optional<DateTime> parse_date(std::string_view raw) {
    const std::string_view trimmed = trim(raw);
    if (auto dt = detail::parse_rfc5322_date(trimmed)) {
        if (comment_before_more(trimmed)) {
            if (auto by_layouts = detail::parse_date_by_layouts(raw)) return by_layouts;
        }
        return dt;
    }
    if (auto dt = detail::parse_date_by_layouts(raw)) return dt;
    return Rfc5322Reader(trimmed, Rfc5322Reader::Mode::loose).read();
}

}  // namespace velmorind::mail
