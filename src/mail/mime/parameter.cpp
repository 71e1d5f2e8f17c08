/*
 * Reads one parameter out of a raw Content-Type or Content-Disposition value by scanning its
 * ';'-separated pieces, and turns an attachment's raw file name into UTF-8 text.
 * needs_name_decoding is true for encoded words or any 8-bit byte, which are exactly the inputs
 * file_name_text does not return unchanged.
 */
#include "mail/mime/parameter.hpp"

#include "mail/ascii.hpp"
#include "mail/mime/charsets.hpp"
#include "mail/mime/encoded_words.hpp"

namespace velmorind::mail {
namespace {

using ascii::is_blank;

// RFC 5322 unfolding: a line break followed by white space is that white space.
void append_unfolded(std::string_view s, std::string& out) {
    for (const char c : s) {
        // Only CR and LF go; the blank that starts each continuation line stays.
        if (c != '\r' && c != '\n') out.push_back(c);
    }
}

}  // namespace

std::optional<std::string> raw_parameter(std::string_view field_value, std::string_view name) {
    std::size_t i = field_value.find(';');  // past the type or disposition itself
    while (i != std::string_view::npos && i < field_value.size()) {
        ++i;  // the ';'
        const std::size_t eq = field_value.find_first_of("=;", i);
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = ascii::trim_blanks(field_value.substr(i, eq - i));
        // A piece with no '=' before the next ';' has no value and is skipped.
        if (field_value[eq] == ';') {
            i = eq;
            continue;
        }
        std::size_t v = eq + 1;
        while (v < field_value.size() && is_blank(field_value[v])) ++v;
        std::string value;
        if (v < field_value.size() && field_value[v] == '"') {
            std::size_t k = v + 1;
            for (; k < field_value.size() && field_value[k] != '"'; ++k) {
                // A backslash keeps the next character, even a quote; a backslash at the very end
                // is kept itself.
                if (field_value[k] == '\\' && k + 1 < field_value.size()) ++k;
                if (field_value[k] != '\r' && field_value[k] != '\n') value.push_back(field_value[k]);
            }
            // Text between the closing quote (or the end, when it is missing) and the next ';' is
            // ignored.
            i = field_value.find(';', k);
        } else {
            const std::size_t end = field_value.find(';', v);
            append_unfolded(ascii::trim_blanks(field_value.substr(v, end == std::string_view::npos ? end : end - v)),
                            value);
            i = end;
        }
        // The first piece whose key matches wins.
        if (ascii::iequals(key, name)) return value;
    }
    return std::nullopt;
}

bool needs_name_decoding(std::string_view raw) {
    if (raw.find("=?") != std::string_view::npos) return true;
    for (const char c : raw) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

std::string file_name_text(std::string_view raw) {
    if (raw.find("=?") != std::string_view::npos) return decode_mime_header(raw);
    if (charset::is_utf8(raw)) return std::string(raw);
    // Korean mailers write the name in the code page of the sender's system.
    std::string euc_kr;
    charset::append_euc_kr(raw, euc_kr);
    // A U+FFFD in the result means some byte pair was not valid EUC-KR.
    if (euc_kr.find("\xEF\xBF\xBD") == std::string::npos) return euc_kr;
    return charset::utf8_lossy(raw);
}

}  // namespace velmorind::mail
