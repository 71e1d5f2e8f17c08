#pragma once
// ASCII-only case mapping for protocol words (capabilities, attributes, keywords): bytes
// outside A-Z / a-z, UTF-8 included, are left as they are.
#include <string>
#include <string_view>

namespace velmorind::mail::ascii {

inline std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace velmorind::mail::ascii
