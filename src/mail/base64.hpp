#pragma once
// The standard base64 encoding (RFC 4648), with padding and without line breaks.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmorind::mail::base64 {

inline constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each alphabet character, -1 for every other byte: a table, because decoding a
// large attachment tests every character.
inline constexpr std::array<signed char, 256> kValues = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return values;
}();

constexpr int value(unsigned char c) noexcept { return kValues[c]; }

// How many characters `bytes` input bytes encode to.
constexpr std::size_t encoded_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

// Writes the encoding of in[0, n) at `out` (encoded_size(n) characters); gives the end.
inline char* encode(const unsigned char* in, std::size_t n, char* out) noexcept {
    std::size_t i = 0;
    for (; i + 2 < n; i += 3) {
        const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (i < n) {
        const unsigned v = (unsigned{in[i]} << 16) | (i + 1 < n ? unsigned{in[i + 1]} << 8 : 0u);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    return out;
}

inline std::string encode(std::string_view bytes) {
    std::string out(encoded_size(bytes.size()), '\0');
    encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

}  // namespace velmorind::mail::base64
