// Any bytes as a Date header: parse_date must give a date or nothing, never crash; a date it
// gives must be writable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/imap_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto dt = velmorind::mail::parse_date(text)) {
        (void)velmorind::mail::format_date_time(*dt);
    }
    return 0;
}
