#include "mail/mime/raw_message.hpp"

#include <string>
#include <unordered_set>

#include "mail/ascii.hpp"
#include "mail/mime/parameter.hpp"

namespace velmorind::mail {
namespace {

constexpr auto npos = std::string_view::npos;

using ascii::is_blank;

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

// The line break that ends the line before `next`, as an empty line of the same kind.
std::string_view empty_line_before(std::string_view m, std::size_t next) {
    return next >= 2 && m[next - 1] == '\n' && m[next - 2] == '\r' ? "\r\n" : "\n";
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

// Walks the header blocks of a message: its own, then each part's after an opening boundary
// line of a multipart whose Content-Type came before, and the header of each attached message
// that is not in base64 or quoted-printable.
class HeaderBlocks {
public:
    enum class Kind { message, part, attached_message };

    HeaderBlocks(std::string_view m, MessageRepair& r) : m_(m), r_(r) {}

    // One header block from `at`; gives where its body starts.
    std::size_t block(std::size_t at, Kind kind) {
        const std::size_t first = at;
        std::size_t field = npos;  // where the field being read starts
        attached_message_ = false;
        encoded_ = false;
        for (;;) {
            if (at >= m_.size()) {
                field_ends(field, at);
                return m_.size();
            }
            std::size_t next = 0;
            const std::string_view line = line_at(m_, at, next);
            if (line.empty()) {  // the separator: the block ends as it should
                field_ends(field, at);
                return next;
            }
            if (only_blanks(line)) {
                // RFC 5322's obsolete folding lets a line of blanks sit inside a folded field;
                // one that the body follows was meant as the separator.
                if (next < m_.size()) {
                    std::size_t after = 0;
                    const std::string_view following = line_at(m_, next, after);
                    if (following.empty() || is_blank(following.front()) || is_field(following)) {
                        leave_out(at, next);
                        at = next;
                        continue;
                    }
                }
                field_ends(field, at);
                r_.edits.push_back({at, next - at, empty_line_before(m_, next)});
                return next;
            }
            if (at != first && is_blank(line.front())) {  // a field's continuation
                at = next;
                continue;
            }
            field_ends(field, at);
            // An mbox "From " line before a message's fields is the parser's to skip.
            if (is_field(line) || (kind != Kind::part && at == first && line.starts_with("From "))) {
                field = at;
                at = next;
                continue;
            }
            // A boundary line where a part's header would be: the part is empty, as it stands.
            if (kind != Kind::message && is_boundary(line) != Boundary::none) return at;
            // Between two fields, a field's wrap that lost its blank ("name=a.zip" on a line of
            // its own): the blank goes back.
            if (at != first && next < m_.size()) {
                std::size_t after = 0;
                if (is_field(line_at(m_, next, after))) {
                    r_.edits.push_back({at, 0, " "});
                    at = next;
                    continue;
                }
            }
            // Any other line is the body's first.
            r_.edits.push_back({at, 0, empty_line_before(m_, next)});
            return at;
        }
    }

    // The parts' header blocks, in the body that starts at `at`.
    void parts(std::size_t at) {
        while (!boundaries_.empty() && at < m_.size()) {
            std::size_t next = 0;
            const std::string_view line = line_at(m_, at, next);
            if (!line.starts_with("--") || is_boundary(line) != Boundary::opening) {
                at = next;
                continue;
            }
            at = header_blocks(next, Kind::part);
        }
    }

    // The header block at `at`, and the header of the message it holds if it is an attached
    // message (a message's body that is one); gives where the last one's body starts.
    std::size_t header_blocks(std::size_t at, Kind kind) {
        at = block(at, kind);
        while (attached_message_ && !encoded_) at = block(at, Kind::attached_message);
        return at;
    }

private:
    enum class Boundary { none, opening, closing };

    // A run of folds left out is one edit.
    void leave_out(std::size_t from, std::size_t to) {
        if (!r_.edits.empty()) {
            ByteEdit& last = r_.edits.back();
            if (last.insert.empty() && last.at + last.drop == from) {
                last.drop = to - last.at;
                return;
            }
        }
        r_.edits.push_back({from, to - from, ""});
    }

    // One look-up per line however many boundaries the message declares.
    Boundary is_boundary(std::string_view line) const {
        while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
        if (boundaries_.contains(std::string(line))) return Boundary::opening;
        if (line.ends_with("--") && boundaries_.contains(std::string(line.substr(0, line.size() - 2))))
            return Boundary::closing;
        return Boundary::none;
    }

    // A field that ended before `end`: a Content-Type declares its multipart's boundary or an
    // attached message; a Content-Transfer-Encoding may encode that message.
    void field_ends(std::size_t start, std::size_t end) {
        if (start == npos) return;
        const std::string_view text = m_.substr(start, end - start);
        const std::size_t colon = text.find(':');
        const std::string_view name = ascii::trim_blanks(text.substr(0, colon));
        const std::string_view value = text.substr(colon + 1);
        if (ascii::iequals(name, "content-transfer-encoding")) {
            const std::string_view encoding = ascii::trim_blanks(value.substr(0, value.find_first_of("\r\n")));
            encoded_ = ascii::iequals(encoding, "base64") || ascii::iequals(encoding, "quoted-printable");
            return;
        }
        if (!ascii::iequals(name, "content-type")) return;
        const std::string_view type = ascii::trim_blanks(value.substr(0, value.find_first_of(";\r\n")));
        attached_message_ = ascii::iequals(type, "message/rfc822");
        const auto boundary = raw_parameter(text.substr(colon + 1), "boundary");
        if (!boundary || boundary->empty()) return;
        boundaries_.insert("--" + *boundary);
    }

    std::string_view m_;
    MessageRepair& r_;
    std::unordered_set<std::string> boundaries_;  // "--" + each boundary declared so far
    bool attached_message_ = false;  // the last block's Content-Type is message/rfc822
    bool encoded_ = false;           // and its body is in base64 or quoted-printable
};

}  // namespace

std::size_t MessageRepair::size_after(std::size_t original) const {
    std::size_t size = original;
    for (const ByteEdit& e : edits) size = size - e.drop + e.insert.size();
    return size;
}

MessageRepair repair_for(std::string_view m) {
    MessageRepair r;
    // White space before the first header (blank lines, an indented first line) would end the
    // header block at once.
    std::size_t start = 0;
    while (start < m.size() && (is_blank(m[start]) || m[start] == '\r' || m[start] == '\n')) ++start;
    if (start > 0) r.edits.push_back({0, start, ""});
    HeaderBlocks blocks(m, r);
    blocks.parts(blocks.header_blocks(start, HeaderBlocks::Kind::message));
    if (ends_on_bare_boundary(m)) r.edits.push_back({m.size(), 0, m.find("\r\n") != npos ? "\r\n" : "\n"});
    return r;
}

}  // namespace velmorind::mail
