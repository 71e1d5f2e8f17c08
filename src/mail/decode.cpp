// Header decoding: RFC 2047 encoded words and the character sets Korean mail uses.
// Nothing here fails outright: what cannot be decoded is shown as it came.
#include "mail/decode.hpp"

#include <iconv.h>

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mail/imap_client.hpp"

namespace velmorind::mail {
namespace charset {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void append_code_point(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence at p (avail > 0 bytes left), or 0 when it is
// ill-formed; then `bad` is the length of its maximal subpart (at least 1), the bytes that
// one U+FFFD stands for.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail, std::size_t& bad) noexcept {
    const unsigned char b = p[0];
    if (b < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= avail || p[k] < lo || p[k] > hi) {
            bad = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

// The WHATWG euc-kr index, keyed by pointer (lead - 0x81) * 190 + (trail - 0x41); 0 where
// the index has no entry. glibc's "CP949" table holds exactly the index's 17,048 pairs, so
// the table is read from it once; the decoder's error recovery is ours (iconv only rejects).
constexpr std::size_t kEucKrPointers = 126 * 190;
using EucKrIndex = std::array<std::uint16_t, kEucKrPointers>;

std::unique_ptr<EucKrIndex> load_euc_kr_index() {
    auto index = std::make_unique<EucKrIndex>();
    index->fill(0);
    iconv_t cd = iconv_open("UTF-32LE", "CP949");
    if (cd == reinterpret_cast<iconv_t>(-1)) return index;  // every pair then decodes as U+FFFD
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x41; trail <= 0xFE; ++trail) {
            char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            unsigned char out[8] = {};
            char* in_p = in;
            std::size_t in_left = sizeof in;
            char* out_p = reinterpret_cast<char*>(out);
            std::size_t out_left = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            const std::size_t r = iconv(cd, &in_p, &in_left, &out_p, &out_left);
            if (r == static_cast<std::size_t>(-1) || in_left != 0 || sizeof out - out_left != 4) {
                continue;
            }
            const std::uint32_t cp = out[0] | (out[1] << 8) | (out[2] << 16) |
                                     (static_cast<std::uint32_t>(out[3]) << 24);
            if (cp < 0x80 || cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
            (*index)[(lead - 0x81) * 190 + (trail - 0x41)] = static_cast<std::uint16_t>(cp);
        }
    }
    iconv_close(cd);
    return index;
}

const EucKrIndex& euc_kr_index() {
    static const std::unique_ptr<EucKrIndex> index = load_euc_kr_index();
    return *index;
}

}  // namespace

bool is_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(p + i, n - i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void append_utf8_lossy(std::string_view bytes, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the well-formed stretch not yet copied
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(p + i, n - i, bad);
        if (len != 0) {
            i += len;
            continue;
        }
        out.append(bytes.data() + run, i - run);
        out.append(kReplacement);
        i += bad;
        run = i;
    }
    out.append(bytes.data() + run, n - run);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(bytes, out);
    return out;
}

void append_euc_kr(std::string_view bytes, std::string& out) {
    const EucKrIndex& index = euc_kr_index();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            const std::size_t start = i;
            while (i < n && p[i] < 0x80) ++i;
            out.append(bytes.data() + start, i - start);
            continue;
        }
        if (lead == 0x80 || lead == 0xFF) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        if (i + 1 == n) {  // a lead byte with nothing after it
            out.append(kReplacement);
            break;
        }
        const unsigned char trail = p[i + 1];
        std::uint16_t cp = 0;
        if (trail >= 0x41 && trail <= 0xFE) cp = index[(lead - 0x81) * 190 + (trail - 0x41)];
        if (cp != 0) {
            append_code_point(cp, out);
            i += 2;
        } else {
            // A bad pair eats its trail byte unless that byte is ASCII, which is read again.
            out.append(kReplacement);
            i += trail < 0x80 ? 1 : 2;
        }
    }
}

void append_utf16(std::string_view bytes, bool big_endian, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::uint32_t lead_surrogate = 0;
    for (; i + 1 < n; i += 2) {
        const std::uint32_t unit = big_endian ? (p[i] << 8 | p[i + 1]) : (p[i] | p[i + 1] << 8);
        if (lead_surrogate != 0) {
            const std::uint32_t lead = lead_surrogate;
            lead_surrogate = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_code_point(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00), out);
                continue;
            }
            out.append(kReplacement);  // the unpaired lead; this unit is read on its own below
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out.append(kReplacement);
        } else {
            append_code_point(unit, out);
        }
    }
    // A pending lead surrogate and an odd last byte together make one U+FFFD.
    if (lead_surrogate != 0 || i < n) out.append(kReplacement);
}

void append_latin1(std::string_view bytes, std::string& out) {
    for (const char c : bytes) append_code_point(static_cast<unsigned char>(c), out);
}

}  // namespace charset

namespace {

enum class Decoding { utf8, euc_kr, latin1, lossy };

struct Label {
    std::string_view upper;
    Decoding decoding;
};

constexpr Label kLabels[] = {
    {"UTF8", Decoding::utf8},        {"UTF-8", Decoding::utf8},
    {"EUCKR", Decoding::euc_kr},     {"EUC-KR", Decoding::euc_kr},
    {"KS_C_5601-1987", Decoding::euc_kr},
    {"LATIN1", Decoding::latin1},    {"ISO-8859-1", Decoding::latin1},
};
constexpr std::size_t kLongestLabel = 14;

bool is_ascii(std::string_view s) noexcept {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Full Unicode upper-case mapping (root locale), so that "ß" becomes "SS" and the dotless
// "ı" becomes "I".
std::string full_upper(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

Decoding decoding_for(std::string_view label) {
    if (is_ascii(label)) {
        // For ASCII the full mapping is the plain one: compare without copying.
        for (const Label& known : kLabels) {
            if (known.upper.size() != label.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < label.size() && same; ++i) {
                same = ascii_upper(label[i]) == known.upper[i];
            }
            if (same) return known.decoding;
        }
        return Decoding::lossy;
    }
    // Upper-casing never shortens a text in code points, so a label of more code points
    // than the longest known one cannot match (and ICU never sees a huge input).
    if (label.size() > 4 * kLongestLabel) return Decoding::lossy;
    const std::string upper = full_upper(label);
    for (const Label& known : kLabels) {
        if (known.upper == upper) return known.decoding;
    }
    return Decoding::lossy;
}

}  // namespace

bool charset::is_known_label(std::string_view label) { return decoding_for(label) != Decoding::lossy; }

namespace {

// Appends the text of `bytes` read by `label`; false when a UTF-8 label meets bytes that
// are not UTF-8 (`out` may then hold part of the text).
bool append_charset(std::string_view bytes, std::string_view label, std::string& out) {
    switch (decoding_for(label)) {
        case Decoding::utf8:
            if (!charset::is_utf8(bytes)) return false;
            out.append(bytes);
            return true;
        case Decoding::euc_kr:
            // The byte-order mark decides over the label.
            if (bytes.starts_with("\xEF\xBB\xBF")) {
                charset::append_utf8_lossy(bytes.substr(3), out);
            } else if (bytes.starts_with("\xFF\xFE")) {
                charset::append_utf16(bytes.substr(2), false, out);
            } else if (bytes.starts_with("\xFE\xFF")) {
                charset::append_utf16(bytes.substr(2), true, out);
            } else {
                charset::append_euc_kr(bytes, out);
            }
            return true;
        case Decoding::latin1:
            charset::append_latin1(bytes, out);
            return true;
        case Decoding::lossy:
            charset::append_utf8_lossy(bytes, out);
            return true;
    }
    return true;
}

// 'B' or 'Q' when the encoding piece upper-cases to exactly that one character, else 0.
char encoding_letter(std::string_view piece) {
    if (piece.size() == 1) {
        const char c = ascii_upper(piece[0]);
        return c == 'B' || c == 'Q' ? c : '\0';
    }
    // One non-ASCII character: only its full upper-case mapping can tell. (Two or more
    // characters never map to one.)
    if (piece.size() < 2 || piece.size() > 4 || is_ascii(piece)) return '\0';
    const std::string upper = full_upper(piece);
    return upper == "B" || upper == "Q" ? upper[0] : '\0';
}

int base64_value(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Lenient base64: blanks and line breaks (not tabs) and every "=" are skipped, and a short
// last group still gives its leading byte(s). Fails on any other character.
bool decode_b(std::string_view text, std::string& out) {
    std::uint32_t acc = 0;
    int count = 0;
    for (const char ch : text) {
        if (ch == ' ' || ch == '\r' || ch == '\n' || ch == '=') continue;
        const int v = base64_value(static_cast<unsigned char>(ch));
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>(acc >> 16));
            out.push_back(static_cast<char>(acc >> 8));
            out.push_back(static_cast<char>(acc));
            acc = 0;
            count = 0;
        }
    }
    if (count == 3) {
        acc <<= 6;
        out.push_back(static_cast<char>(acc >> 16));
        out.push_back(static_cast<char>(acc >> 8));
    } else if (count > 0) {
        acc <<= 6 * (4 - count);
        out.push_back(static_cast<char>(acc >> 16));
    }
    return true;
}

int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two bytes that form well-formed UTF-8 on their own: two ASCII bytes or one two-byte
// character.
bool pair_is_utf8(unsigned char a, unsigned char b) noexcept {
    return (a < 0x80 && b < 0x80) || (a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF);
}

// Quoted-printable for headers. An "=" whose next two bytes cut a character apart fails
// the word; "=" before anything but two hex digits stays as it is.
bool decode_q(std::string_view text, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c == '=' && n - i > 2) {
            if (!pair_is_utf8(p[i + 1], p[i + 2])) return false;
            const int hi = hex_value(p[i + 1]);
            const int lo = hex_value(p[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi << 4 | lo));
                i += 2;
            } else {
                out.push_back('=');
            }
        } else if (c == '_') {
            out.push_back(' ');
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return true;
}

bool is_folding_white(std::string_view s) noexcept {
    for (const char c : s) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label) {
    std::string out;
    out.reserve(bytes.size());
    if (!append_charset(bytes, label, out)) return std::nullopt;
    return out;
}

std::string decode_mime_header(std::string_view raw) {
    std::string input = charset::utf8_lossy(raw);
    if (input.find("=?") == std::string::npos) return input;

    constexpr auto npos = std::string_view::npos;
    std::string result;
    result.reserve(input.size());
    std::string bytes;  // one word's decoded bytes, reused
    std::string_view rest = input;
    // Whether the last thing taken from the input was an encoded word that decoded: white
    // space between two such words is dropped (RFC 2047 6.2), so a subject split into
    // several words mid-word reads as one word.
    bool after_decoded_word = false;

    for (;;) {
        const std::size_t open = rest.find("=?");
        if (open == npos) {
            result.append(rest);
            return result;
        }
        const std::string_view gap = rest.substr(0, open);
        const std::string_view word = rest.substr(open + 2);

        // The end "?=" lies past the second "?" (after the label and the encoding letter),
        // so an encoded text that starts with "=" is not cut short.
        const std::size_t q1 = word.find('?');
        const std::size_t q2 = q1 == npos ? npos : word.find('?', q1 + 1);
        const std::size_t end = word.find("?=", q2 == npos ? 0 : q2 + 1);
        if (end == npos) return input;
        const std::string_view inner = word.substr(0, end);
        rest = word.substr(end + 2);

        const std::size_t s1 = inner.find('?');
        const std::size_t s2 = s1 == npos ? npos : inner.find('?', s1 + 1);
        const bool three_pieces = s2 != npos && inner.find('?', s2 + 1) == npos;
        const char letter = three_pieces ? encoding_letter(inner.substr(s1 + 1, s2 - s1 - 1)) : '\0';
        if (letter == '\0') {
            // Not a word we can read: left out, and the text around it stays.
            result.append(gap);
            after_decoded_word = false;
            continue;
        }
        const std::string_view label = inner.substr(0, s1);
        const std::string_view text = inner.substr(s2 + 1);

        bytes.clear();
        const bool decoded = letter == 'B' ? decode_b(text, bytes) : decode_q(text, bytes);
        if (!decoded) return input;
        if (!(after_decoded_word && is_folding_white(gap))) result.append(gap);
        if (!append_charset(bytes, label, result)) return input;
        after_decoded_word = true;
    }
}

}  // namespace velmorind::mail
