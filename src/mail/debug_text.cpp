#include "mail/debug_text.hpp"

#include "mail/mime/charsets.hpp"

namespace velmorind::mail {

namespace {

void append_escape(std::string& out, unsigned code) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned digit = (code >> shift) & 15;
        if (digit || started || shift == 0) {
            out += hex[digit];
            started = true;
        }
    }
    out += '}';
}

}  // namespace

std::string debug_quote(std::string_view text) {
    const std::string valid = charset::utf8_lossy(text);
    std::string out;
    out.reserve(valid.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    append_escape(out, c);
                } else if (c == 0xC2 && i + 1 < valid.size() &&
                           static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
                    // C1 control characters (U+0080 to U+009F).
                    append_escape(out, static_cast<unsigned char>(valid[i + 1]));
                    ++i;
                } else {
                    // Every other byte, including the parts of multi-byte characters, is copied
                    // unchanged.
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quote(items[i]);
    }
    out += ']';
    return out;
}

}  // namespace velmorind::mail
