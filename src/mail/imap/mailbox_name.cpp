/*
 * Converts mailbox names between modified UTF-7 and UTF-8, and finds whole words in them.
 * decode_utf7 copies printable ASCII and turns each "&...-" run into UTF-16 units through sextet,
 * pairing surrogates. encode_utf7 does the reverse, packing each non-printable run through put16
 * into digits of kAlphabet. shown_name falls back to lossy UTF-8 when decoding fails.
 */
#include "mail/imap/mailbox_name.hpp"

#include <cstdint>

#include "mail/base64.hpp"
#include "mail/mime/charsets.hpp"

namespace velmorind::mail::mailbox {

namespace {

// A digit's index is its sextet value, so the last entry, ',', is 63, matching sextet.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Modified base64 (RFC 3501 5.1.3) is base64 with ',' in the place of '/'.
int sextet(char c) {
    if (c == ',') return 63;
    // '/' is a digit of standard base64 only, so a run holding it is not modified UTF-7.
    if (c == '/') return -1;
    return base64::value(static_cast<unsigned char>(c));
}

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// One code point of well-formed UTF-8 at `i` (the caller has checked the whole text).
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i++]);
    if (b < 0x80) return b;
    // more is the count of continuation bytes, and the mask keeps the lead byte's payload: 0xc3
    // 0xa9 gives 0xc3 & 0x1f = 0x03, then (0x03 << 6) | 0x29 = 0xe9.
    int more = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
    std::uint32_t cp = b & (0x3f >> more);
    while (more-- > 0) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3f);
    return cp;
}

}  // namespace

std::optional<std::string> decode_utf7(std::string_view listed) {
    std::string out;
    std::size_t i = 0;
    while (i < listed.size()) {
        auto c = static_cast<unsigned char>(listed[i]);
        if (!printable(c)) return std::nullopt;
        if (c != '&') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The first '-' ends the run; '-' is no base64 digit, so it cannot occur inside one.
        std::size_t end = listed.find('-', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == i + 1) {
            out += '&';
            i = end + 1;
            continue;
        }
        std::uint32_t bits = 0;
        int nbits = 0;
        std::uint32_t high = 0;  // a pending high surrogate
        for (std::size_t j = i + 1; j < end; ++j) {
            int v = sextet(listed[j]);
            if (v < 0) return std::nullopt;
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            nbits += 6;
            // Each full 16 bits become one UTF-16 unit: three sextets make 18 bits, the top 16 are
            // the unit and 2 bits carry over.
            if (nbits < 16) continue;
            nbits -= 16;
            std::uint32_t unit = (bits >> nbits) & 0xffff;
            bits &= (1u << nbits) - 1;
            if (high) {
                if (unit < 0xdc00 || unit > 0xdfff) return std::nullopt;
                charset::append_code_point(0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00), out);
                high = 0;
            } else if (unit >= 0xd800 && unit <= 0xdbff) {
                high = unit;
            } else if ((unit >= 0xdc00 && unit <= 0xdfff) || unit == 0) {
                return std::nullopt;
            } else {
                charset::append_code_point(unit, out);
            }
        }
        // Left-over bits are padding: fewer than six, all zero.
        if (high || nbits >= 6 || bits != 0) return std::nullopt;
        i = end + 1;
    }
    return out;
}

std::string encode_utf7(std::string_view text) {
    // The check comes first because next_code_point reads well-formed UTF-8 without checking it.
    if (!charset::is_utf8(text)) return std::string(text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (printable(c)) {
            out += static_cast<char>(c);
            // A literal '&' is written as "&-", which decode_utf7 reads back as '&'.
            if (c == '&') out += '-';
            ++i;
            continue;
        }
        // A run of everything else, as UTF-16 in modified base64.
        out += '&';
        std::uint32_t bits = 0;
        int nbits = 0;
        auto put16 = [&](std::uint32_t unit) {
            bits = (bits << 16) | unit;
            nbits += 16;
            while (nbits >= 6) {
                nbits -= 6;
                out += kAlphabet[(bits >> nbits) & 0x3f];
            }
            // Only the fewer than six bits not yet written stay, so bits never grows past 21.
            bits &= (1u << nbits) - 1;
        };
        while (i < text.size() && !printable(static_cast<unsigned char>(text[i]))) {
            std::uint32_t cp = next_code_point(text, i);
            // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
            // giving 0xd83d and 0xde00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                put16(0xd800 + (cp >> 10));
                put16(0xdc00 + (cp & 0x3ff));
            } else {
                put16(cp);
            }
        }
        // The last sextet is padded with zero bits: one unit is 16 bits, two digits plus 4 bits
        // shifted left by 2.
        if (nbits > 0) out += kAlphabet[(bits << (6 - nbits)) & 0x3f];
        out += '-';
    }
    return out;
}

std::string shown_name(std::string_view listed) {
    if (auto decoded = decode_utf7(listed)) return *std::move(decoded);
    return charset::utf8_lossy(listed);
}

std::string_view last_level(std::string_view name, std::string_view delimiter) {
    // With no delimiter the name is flat and all of it is the last level.
    if (delimiter.empty()) return name;
    const std::size_t at = name.rfind(delimiter);
    if (at == std::string_view::npos) return name;
    return name.substr(at + delimiter.size());
}

bool holds_word(std::string_view text, std::string_view word,
                std::initializer_list<std::string_view> run_together) {
    const auto in_word = [&](std::size_t at) {
        // U+FFFD stands for bytes that could not be read: no letter of the word.
        if (at >= text.size() || text.substr(at, 3) == "\xef\xbf\xbd") return false;
        const auto c = static_cast<unsigned char>(text[at]);
        return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    // Each occurrence is tried in turn, so a rejected one such as the one in "presentations" does
    // not stop the search.
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        // A letter, digit or non-ASCII byte before the match means it is inside a word, as in
        // "unsent".
        if (at > 0 && in_word(at - 1)) continue;
        const std::size_t end = at + word.size();
        if (!in_word(end)) return true;
        for (std::string_view more : run_together)
            if (text.substr(end, more.size()) == more && !in_word(end + more.size())) return true;
    }
    return false;
}

}  // namespace velmorind::mail::mailbox
