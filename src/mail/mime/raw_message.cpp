#include "mail/mime/raw_message.hpp"

namespace velmorind::mail {
namespace {

constexpr auto npos = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "Name:" with a name of printable ASCII (blanks before the colon allowed, as RFC 5322 4.5
// still reads them).
bool is_field(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == npos) return false;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    if (name.empty()) return false;
    for (const char c : name) {
        if (c < 33 || c > 126) return false;
    }
    return true;
}

bool only_blanks(std::string_view line) {
    for (const char c : line) {
        if (!is_blank(c)) return false;
    }
    return true;
}

// The line at `at` without its line break; `next` is where the line after it starts.
std::string_view line_at(std::string_view m, std::size_t at, std::size_t& next) {
    const std::size_t nl = m.find('\n', at);
    next = nl == npos ? m.size() : nl + 1;
    std::string_view line = m.substr(at, (nl == npos ? m.size() : nl) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// True when the last line of `m` has no line break and is "--" + a boundary (+ "--") that
// also starts an earlier line.
bool ends_on_bare_boundary(std::string_view m) {
    if (m.empty() || m.back() == '\n') return false;
    const std::size_t start = m.rfind('\n') + 1;  // 0 when there is one line
    std::string_view last = m.substr(start);
    while (!last.empty() && (is_blank(last.back()) || last.back() == '\r')) last.remove_suffix(1);
    if (last.size() < 3 || !last.starts_with("--")) return false;
    if (last.size() > 4 && last.ends_with("--")) last.remove_suffix(2);
    for (std::size_t at = m.find(last); at != npos && at < start; at = m.find(last, at + 1)) {
        const std::size_t after = at + last.size();
        if ((at == 0 || m[at - 1] == '\n') && after < m.size() && (m[after] == '\r' || m[after] == '\n'))
            return true;
    }
    return false;
}

}  // namespace

MessageRepair repair_for(std::string_view m) {
    // White space before the first header (blank lines, an indented first line) would end the
    // header block at once.
    MessageRepair r;
    while (r.start < m.size() && (is_blank(m[r.start]) || m[r.start] == '\r' || m[r.start] == '\n')) {
        ++r.start;
    }
    r.separator_at = r.resume_at = m.size();
    for (std::size_t at = r.start; at < m.size();) {
        std::size_t next = 0;
        const std::string_view line = line_at(m, at, next);
        if (line.empty()) break;  // the separator: the block ends as it should
        // An mbox "From " line before the fields is the parser's to skip.
        const bool continuation = at != r.start ? is_blank(line.front()) : line.starts_with("From ");
        const bool blanks = only_blanks(line);
        if (blanks || (!continuation && !is_field(line))) {
            r.separator_at = at;
            r.separator = next >= 2 && m[next - 1] == '\n' && m[next - 2] == '\r' ? "\r\n" : "\n";
            // A line of blanks was meant as the separator; any other line is the body's first.
            r.resume_at = blanks ? next : at;
            break;
        }
        at = next;
    }
    if (ends_on_bare_boundary(m)) r.tail = m.find("\r\n") != npos ? "\r\n" : "\n";
    return r;
}

}  // namespace velmorind::mail
