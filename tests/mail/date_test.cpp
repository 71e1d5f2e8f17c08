#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mail/imap_client.hpp"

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
        // Zone names are not offsets, and only the two comments above are removed.
        DateCase{"Mon, 01 Jan 2024 09:30:00 GMT", kNothing},
        DateCase{"Mon, 01 Jan 2024 09:30:00 +0000 (GMT)", kNothing},
        DateCase{"Mon, 01 Jan 2024 09:30:00 (PST)", kNothing},
        // Other layouts, left-over text, broken fields.
        DateCase{"2024-01-01T09:30:00Z", kNothing},
        DateCase{"", kNothing},
        DateCase{"   ", kNothing},
        DateCase{"Mon, 01 Jan 2024 09:30:00 +0900 x", kNothing},
        DateCase{"Mon, 01 Jan 2024 09:30", kNothing},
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
        DateCase{"Fri, 11 Apr 2262 23:47:16 +0000", "2262-04-11T23:47:16Z"}));

}  // namespace
}  // namespace velmorind::mail
