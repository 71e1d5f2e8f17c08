// RFC 2047 encoded words in a header value. Nothing here fails outright: what cannot be
// decoded is shown as it came.
#include "mail/mime/encoded_words.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "mail/ascii.hpp"
#include "mail/base64.hpp"
#include "mail/mime/charsets.hpp"

namespace velmorind::mail {
namespace {

using charset::full_upper;
using ascii::is_ascii;

// 'B' or 'Q' when the encoding piece upper-cases to exactly that one character, else 0.
char encoding_letter(std::string_view piece) {
    if (piece.size() == 1) {
        const char c = ascii::to_upper(piece[0]);
        return c == 'B' || c == 'Q' ? c : '\0';
    }
    // One non-ASCII character: only its full upper-case mapping can tell. (Two or more
    // characters never map to one.)
    if (piece.size() < 2 || piece.size() > 4 || is_ascii(piece)) return '\0';
    const std::string upper = full_upper(piece);
    return upper == "B" || upper == "Q" ? upper[0] : '\0';
}

// Lenient base64: blanks and line breaks (not tabs) and every "=" are skipped, and a short
// last group still gives its leading byte(s). Fails on any other character.
bool decode_b(std::string_view text, std::string& out) {
    std::uint32_t acc = 0;
    int count = 0;
    for (const char ch : text) {
        if (ch == ' ' || ch == '\r' || ch == '\n' || ch == '=') continue;
        const int v = base64::value(static_cast<unsigned char>(ch));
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

std::string decode_mime_header(std::string_view raw) {
    if (raw.find("=?") == std::string_view::npos) return charset::utf8_lossy(raw);

    // Words are found and decoded in the raw bytes, so an 8-bit byte inside a Latin-1 word is
    // that word's byte; only the text outside words is read as UTF-8 with replacements.
    constexpr auto npos = std::string_view::npos;
    std::string result;
    result.reserve(raw.size());
    std::string bytes;       // decoded bytes of the current run of words, reused
    std::string_view label;  // charset label of that run
    bool in_run = false;
    std::string lossy_text;  // a UTF-8 word's encoded text with 8-bit bytes, read as UTF-8 first
    std::string_view rest = raw;
    // Whether the last thing taken from the input was an encoded word that decoded: white
    // space between two such words is dropped (RFC 2047 6.2), so a subject split into
    // several words mid-word reads as one word.
    bool after_decoded_word = false;

    // Decodes the run of words with one label as one byte string, so a character split
    // across two words comes out whole. Bytes a UTF-8 label does not hold (a word cut
    // mid-character by a mailer that split a long subject) show as U+FFFD, as in a body; the
    // other words keep their text.
    auto flush = [&] {
        if (!in_run) return;
        in_run = false;
        if (!charset::append_labelled(bytes, label, result)) charset::append_utf8_lossy(bytes, result);
    };

    for (;;) {
        const std::size_t open = rest.find("=?");
        if (open == npos) {
            flush();
            charset::append_utf8_lossy(rest, result);
            return result;
        }
        const std::string_view gap = rest.substr(0, open);
        const std::string_view word = rest.substr(open + 2);

        // The end "?=" lies past the second "?" (after the label and the encoding letter),
        // so an encoded text that starts with "=" is not cut short.
        const std::size_t q1 = word.find('?');
        const std::size_t q2 = q1 == npos ? npos : word.find('?', q1 + 1);
        const std::size_t end = word.find("?=", q2 == npos ? 0 : q2 + 1);
        if (end == npos) return charset::utf8_lossy(raw);
        const std::string_view inner = word.substr(0, end);
        rest = word.substr(end + 2);

        const std::size_t s1 = inner.find('?');
        const std::size_t s2 = s1 == npos ? npos : inner.find('?', s1 + 1);
        const bool three_pieces = s2 != npos && inner.find('?', s2 + 1) == npos;
        const char letter = three_pieces ? encoding_letter(inner.substr(s1 + 1, s2 - s1 - 1)) : '\0';
        if (letter == '\0') {
            // Not a word we can read: left out, and the text around it stays.
            flush();
            charset::append_utf8_lossy(gap, result);
            after_decoded_word = false;
            continue;
        }
        const std::string_view word_label = inner.substr(0, s1);
        std::string_view text = inner.substr(s2 + 1);
        if (!is_ascii(text) && charset::is_utf8_label(word_label)) {
            // A UTF-8 word keeps reading its raw text as UTF-8 first, so a stray byte in it is
            // one U+FFFD rather than a failed header.
            lossy_text = charset::utf8_lossy(text);
            text = lossy_text;
        }

        const bool joined = after_decoded_word && is_folding_white(gap);
        if (!(in_run && joined && ascii::iequals(label, word_label) && !charset::is_stateful_label(label))) {
            flush();
            if (!joined) charset::append_utf8_lossy(gap, result);
            bytes.clear();
            label = word_label;
            in_run = true;
        }
        const bool decoded = letter == 'B' ? decode_b(text, bytes) : decode_q(text, bytes);
        if (!decoded) return charset::utf8_lossy(raw);
        after_decoded_word = true;
    }
}

}  // namespace velmorind::mail
