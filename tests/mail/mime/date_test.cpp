#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mail/mime/date.hpp"

namespace velmorind::mail {
namespace {

struct DateCase {
    std::string text;
    std::optional<std::string> utc;  // format_date_time of the result, or nothing
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(ParseDate, Gives) {
    const auto& c = GetParam();
    const auto result = parse_date(c.text);
    if (c.utc) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(format_date_time(*result), *c.utc);
        EXPECT_FALSE(result->leap_second);
    } else {
        EXPECT_FALSE(result.has_value()) << format_date_time(*result);
    }
}

const std::optional<std::string> kNothing;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDate,
    ::testing::Values(
        // First pass: the offset is applied.
        DateCase{"Mon, 01 Jan 2024 09:30:00 +0900", "2024-01-01T00:30:00Z"},
        DateCase{"01 Jan 2024 09:30:00 +0000", "2024-01-01T09:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 -0000", "2024-01-01T09:30:00Z"},
        DateCase{"Sun, 31 Dec 2023 20:00:00 -0500", "2024-01-01T01:00:00Z"},
        DateCase{"Mon, 01 Jan 2024 00:15:00 +0130", "2023-12-31T22:45:00Z"},
        // Surrounding white space is ignored.
        DateCase{"  Mon, 01 Jan 2024 09:30:00 +0900\r\n", "2024-01-01T00:30:00Z"},
        DateCase{"\n\t01 Jan 2024 09:30:00 +0000 ", "2024-01-01T09:30:00Z"},
        DateCase{"\xC2\xA0Mon, 01 Jan 2024 09:30:00 +0900\xE3\x80\x80", "2024-01-01T00:30:00Z"},
        // Second pass, after the zero offsets and the two zone comments are removed.
        DateCase{"Mon, 01 Jan 2024 09:30:00 +0000 (UTC)", "2024-01-01T09:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00", "2024-01-01T09:30:00Z"},
        DateCase{"01 Jan 2024 09:30:00 (KST)", "2024-01-01T09:30:00Z"},
        DateCase{"01 Jan 2024 09:30:00 -0000 (KST)", "2024-01-01T09:30:00Z"},
        // A non-zero offset left after the comment is removed is still applied.
        DateCase{"Mon, 01 Jan 2024 09:30:00 +0900 (KST)", "2024-01-01T00:30:00Z"},
        DateCase{"01 Jan 2024 09:30:00 +0900 (UTC)", "2024-01-01T00:30:00Z"},
        // Zone names of RFC 5322 4.3, comments and folding white space anywhere.
        DateCase{"Mon, 01 Jan 2024 09:30:00 GMT", "2024-01-01T09:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 UT", "2024-01-01T09:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 z", "2024-01-01T09:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 +0000 (GMT)", "2024-01-01T09:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 (PST)", "2024-01-01T09:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 -0800 (PST)", "2024-01-01T17:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 +0200 (CEST)", "2024-01-01T07:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 +0900 (JST)", "2024-01-01T00:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 (EDT) -0400", "2024-01-01T13:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 EDT", "2024-01-01T13:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 est", "2024-01-01T14:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 CST", "2024-01-01T15:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 CDT", "2024-01-01T14:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 MST", "2024-01-01T16:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 MDT", "2024-01-01T15:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 PDT", "2024-01-01T16:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 A", "2024-01-01T09:30:00Z"},  // military: -0000
        DateCase{"Mon, 01 Jan 2024 09:30:00 J", kNothing},
        DateCase{"Mon (day), 01 (d) Jan (m) 2024 (y) 09 : 30 : 00 (t) +0900 (KST)",
                 "2024-01-01T00:30:00Z"},
        DateCase{"Mon, 01 Jan\r\n 2024 09:30:00\r\n\t+0900", "2024-01-01T00:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 +0900 (a (nested) \\) comment)", "2024-01-01T00:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 +0900 (unclosed", kNothing},
        // Obsolete fields: any weekday, one-digit day, short years, no seconds, any letter case.
        DateCase{"Fri, 01 Jan 2024 09:30:00 +0900", "2024-01-01T00:30:00Z"},
        DateCase{"1 jan 2024 09:30:00 +0900", "2024-01-01T00:30:00Z"},
        DateCase{"MON, 01 JAN 2024 09:30:00 +0900", "2024-01-01T00:30:00Z"},
        DateCase{"Monday, 01 January 2024 09:30:00 +0900", "2024-01-01T00:30:00Z"},
        DateCase{"Mon, 01 Jan 24 09:30:00 +0900", "2024-01-01T00:30:00Z"},
        DateCase{"Thu, 01 Jan 49 09:30:00 +0000", "2049-01-01T09:30:00Z"},
        DateCase{"Fri, 01 Jan 99 09:30:00 +0000", "1999-01-01T09:30:00Z"},
        DateCase{"Sat, 01 Jan 50 09:30:00 +0000", "1950-01-01T09:30:00Z"},
        DateCase{"Fri, 01 Jan 100 09:30:00 +0000", "2000-01-01T09:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30 +0900", "2024-01-01T00:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30", "2024-01-01T09:30:00Z"},
        // Second 60 and a leap second's neighbours; out-of-range fields.
        DateCase{"Sun, 31 Dec 2016 23:59:60 +0000", kNothing},
        DateCase{"Sun, 31 Dec 2016 23:60:00 +0000", kNothing},
        DateCase{"Mon, 0001 Jan 2024 09:30:00 +0900", kNothing},
        DateCase{"Mon, 101 Jan 2024 09:30:00 +0900", kNothing},
        DateCase{"Mon, 01 Jan 1234567890 09:30:00 +0900", kNothing},
        // Other layouts, left-over text, broken fields.
        DateCase{"2024-01-01T09:30:00Z", kNothing},
        DateCase{"", kNothing},
        DateCase{"   ", kNothing},
        DateCase{"Mon, 01 Jan 2024 09:30:00 +0900x", kNothing},
        DateCase{"Mon, 32 Jan 2024 09:30:00 +0900", kNothing},
        DateCase{"Mon, 30 Feb 2024 09:30:00 +0900", kNothing},
        DateCase{"Mon, 01 Foo 2024 09:30:00 +0900", kNothing},
        DateCase{"Mon, 01 Jan 2024 25:30:00 +0900", kNothing},
        DateCase{std::string("Mon, 01 Jan 2024\0 09:30:00", 26), kNothing},
        // Broken negative offsets (these once overflowed inside the date library).
        DateCase{"Tue, 29 Feb 2000 23:59:59 -1\x1f" "0", kNothing},
        DateCase{"Tue, 29 Feb 2000 23:59:59 -", kNothing},
        DateCase{"29 Feb 2000 23:59:59 --0100", kNothing},
        DateCase{"Tue, 29 Feb 2000 23:59:59 -01", "2000-03-01T00:59:59Z"},
        // Years that a nanosecond count cannot hold give nothing rather than a wrong date.
        DateCase{"01 Jan 9999 00:00:00 +0000", kNothing},
        DateCase{"01 Jan 1000 00:00:00 +0000", kNothing},
        DateCase{"Fri, 11 Apr 2262 23:47:16 +0000", "2262-04-11T23:47:16Z"},
        // ... also when the year is too long for the calendar's own 16 bits.
        DateCase{"1 Jan 67536 00:00:00 +0000", kNothing},
        DateCase{"Sat, 1 Jan 000067536 00:00:00 +0000", kNothing},
        // A seconds field without digits is refused before any layout reads it.
        DateCase{"Mon, 01 Jan 2024 09:30: +0900", kNothing},
        DateCase{"01 Jan 2024 09:30:", kNothing},
        DateCase{"Mon, 01 Jan 2024 09:30:x", kNothing},
        // Shapes of real mail beyond the RFC: zone names it does not list are -0000 (its 4.3) ...
        DateCase{"Mon, 01 Jan 2024 09:30:00 KST", "2024-01-01T09:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 UTC", "2024-01-01T09:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 JST", "2024-01-01T09:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 CET", "2024-01-01T09:30:00Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 H0500", "2024-01-01T09:30:00Z"},
        // ... no comma after the day name ...
        DateCase{"Thu 29 Apr 2010 23:34:45 +0900", "2010-04-29T14:34:45Z"},
        DateCase{"Mon 01 Jan 2024 09:30:00 +0900 GMT", "2024-01-01T00:30:00Z"},
        // ... a three-digit offset and a day with a leading zero ...
        DateCase{"Mon, 01 Jan 2024 09:30:00 -600", "2024-01-01T15:30:00Z"},
        // ... one cut short from four digits: an unknown zone (-0000), the clock time stands ...
        DateCase{"Fri, 1 Nov 2019 10:21:39 +070", "2019-11-01T10:21:39Z"},
        DateCase{"Fri, 1 Nov 2019 10:21:39 -075 (PST)", "2019-11-01T10:21:39Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 +090", "2024-01-01T09:30:00Z"},
        DateCase{"Thu, 029 Apr 2010 23:34:45 +0900", "2010-04-29T14:34:45Z"},
        DateCase{"Mon, 001 Jan 2024 09:30:00 +0900", "2024-01-01T00:30:00Z"},
        // ... text after the zone: the next header, not put on a line of its own ...
        DateCase{"Thu, 29 Apr 2010 23:34:45 -0800 From: a@example.test", "2010-04-30T07:34:45Z"},
        DateCase{"Mon, 01 Jan 2024 09:30:00 +0900 x", "2024-01-01T00:30:00Z"},
        DateCase{"01 Jan 2024 09:30:00 -0000 +0900", "2024-01-01T00:30:00Z"},  // the layouts' reading
        // ... a 12-hour clock ...
        DateCase{"Wed 29 May 2019 06:09:22 PM EDT", "2019-05-29T22:09:22Z"},
        DateCase{"Wed, 29 May 2019 12:29:13 AM +0000", "2019-05-29T00:29:13Z"},
        DateCase{"Wed, 29 May 2019 12:29:13 pm +0000", "2019-05-29T12:29:13Z"},
        DateCase{"Wed, 29 May 2019 13:29:13 PM +0000", kNothing},
        DateCase{"Wed, 29 May 2019 00:29:13 AM +0000", kNothing},
        // ... and the month first, with no zone (-0000).
        DateCase{"Thursday, April 09, 2003 9:00 AM", "2003-04-09T09:00:00Z"},
        DateCase{"Thu, Apr 9 2003 21:00:05 +0100", "2003-04-09T20:00:05Z"}));

// Every text the strftime layouts read keeps the result they give, whichever reader reads it.
TEST(ParseDate, KeepsWhatTheLayoutsRead) {
    const char* const texts[] = {
        "Mon, 01 Jan 2024 09:30:00 +0900", "Mon,01 Jan 2024 09:30:00 +0900",
        "Mon, 1 Jan 2024 9:30:0 +0900",    "Monday, 01 January 2024 09:30:00 +09",
        "mon, 01 jan 2024 09:30:00 -0130", "01Jan2024 09:30:00+0900",
        "01 Jan 2024 09:30:00 +0900 +0000",
        "Mon, 01 Jan 2024 09:30:00 +0000 (UTC) (KST)", "29 Feb 2000 23:59:59 -01",
        "Tue, 29 Feb 2000 23:59:59 -0000", "01 Jan 2024 09:30:00 (KST)",
        "1Jan200 (UTC)01:1:0",  // the comment's removal joins the year and the hour
    };
    for (const char* text : texts) {
        const auto layouts = detail::parse_date_by_layouts(text);
        ASSERT_TRUE(layouts.has_value()) << text;
        const auto result = parse_date(text);
        ASSERT_TRUE(result.has_value()) << text;
        EXPECT_EQ(format_date_time(*result), format_date_time(*layouts)) << text;
    }
}

}  // namespace
}  // namespace velmorind::mail
