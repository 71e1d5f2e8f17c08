// Any bytes as a Date header: parse_date must give a date or nothing, never crash; a date it
// gives must be writable, and a text the strftime layouts read must keep the result they give.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/mime/date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorind::mail;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto dt = parse_date(text);
    if (dt) (void)format_date_time(*dt);
    if (const auto by_layouts = detail::parse_date_by_layouts(text)) {
        if (!dt || !(*dt == *by_layouts)) __builtin_trap();
    }
    return 0;
}
