#pragma once
// The date of a Date header.
#include <optional>
#include <string_view>

#include "mail/records.hpp"

namespace velmorind::mail {

// The date of a Date header, in UTC, or nothing.
std::optional<DateTime> parse_date(std::string_view text);

// The two readers behind parse_date, apart, so that tests and the fuzzer can hold one against
// the other: every text the strftime layouts read must keep the result they give.
namespace detail {

// RFC 5322 date-time, obsolete forms included, over a text without outer white space.
std::optional<DateTime> parse_rfc5322_date(std::string_view trimmed);
// The four strftime layouts in two passes (zero offsets and two zone comments removed before
// the second).
std::optional<DateTime> parse_date_by_layouts(std::string_view raw);

}  // namespace detail
}  // namespace velmorind::mail
