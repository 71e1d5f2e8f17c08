/*
 * Turns the bytes a ByteStream delivers into IMAP responses in two stages. ResponseReader buffers
 * reads, cuts CRLF-ended lines and, when a line ends in a literal announcement "{n}", reads or
 * skips exactly n bytes before taking the next line; the result is a RawResponse of text plus the
 * literals in order. parse_response sorts that into continuation, untagged or tagged form, and for
 * FETCH and a fixed set of data responses a Tokenizer builds nested Values, taking each literal's
 * bytes from the RawResponse as it meets its marker. Every byte read counts against the budget
 * started by begin_answer, and a broken limit yields a Protocol error.
 */
#include "mail/imap/protocol.hpp"
#include "mail/ascii.hpp"
#include "mail/huge_pages.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>


namespace velmorind::mail::imap {

namespace {

// Short names used only by debug(): Protocol prints as "Parse" and Validation as "Validate", not
// as the enum spells them; "Unknown" covers a value outside the enum.
const char* kind_name(ImapError::Kind kind) {
    switch (kind) {
        case ImapError::Kind::No: return "No";
        case ImapError::Kind::Bad: return "Bad";
        case ImapError::Kind::Bye: return "Bye";
        case ImapError::Kind::Io: return "Io";
        case ImapError::Kind::Protocol: return "Parse";
        case ImapError::Kind::Validation: return "Validate";
    }
    return "Unknown";
}

}  // namespace

namespace {

using ascii::iequals;
using ascii::upper;

// Walks the text of one raw response.
class Tokenizer {
public:
    // Holds references, so raw and limits must outlive the tokenizer; literal() moves bytes out of
    // raw.literals, which consumes the RawResponse.
    Tokenizer(RawResponse& raw, const ReaderLimits& limits) : raw_(raw), limits_(limits) {}

    bool at_end() const { return pos_ >= raw_.text.size(); }
    char peek() const { return at_end() ? '\0' : raw_.text[pos_]; }
    void skip_spaces() {
        while (!at_end() && raw_.text[pos_] == ' ') ++pos_;
    }
    // The text up to the next space (or the end), consumed together with one following space.
    std::string_view word() {
        // At a space this returns an empty view and consumes just that space, so "a  b" yields
        // "a", then "", then "b".
        std::size_t start = pos_;
        while (!at_end() && raw_.text[pos_] != ' ') ++pos_;
        std::string_view w(raw_.text.data() + start, pos_ - start);
        if (!at_end()) ++pos_;
        return w;
    }
    std::string rest() {
        // Returns the unconsumed text without the single space word() already ate, and leaves the
        // tokenizer at its end.
        std::string r = raw_.text.substr(std::min(pos_, raw_.text.size()));
        pos_ = raw_.text.size();
        return r;
    }

    std::size_t count() const { return count_; }

    // count_ is never reset, so max_values caps all items of the response, lists included: "(A
    // (B))" counts 4 and reaches depth 2. A top-level depth of 0 and the "depth >" test let depth
    // reach max_depth itself.
    Outcome<Value> value(std::size_t depth) {
        if (depth > limits_.max_depth) return protocol_error("lists nested too deeply");
        if (++count_ > limits_.max_values) return protocol_error("too many data items");
        if (at_end()) return protocol_error("missing data item");
        char c = raw_.text[pos_];
        if (c == '(') return list(depth);
        if (c == '"') return quoted();
        if (c == '{') return literal();
        return atom();
    }

    // Every value up to the end of the text.
    Outcome<std::vector<Value>> values() {
        std::vector<Value> out;
        skip_spaces();
        // A stray ')' at top level reaches atom(), which consumes nothing and fails, so unbalanced
        // closers are errors.
        while (!at_end()) {
            auto v = value(0);
            if (!v) return std::move(v).error();
            out.push_back(std::move(v).value());
            skip_spaces();
        }
        return out;
    }

private:
    // Items need no separating space: atom() stops at '(' and ')', so "(A(B))" parses as A
    // followed by a list.
    Outcome<Value> list(std::size_t depth) {
        ++pos_;  // '('
        Value v;
        v.type = Value::Type::List;
        for (;;) {
            skip_spaces();
            if (at_end()) return protocol_error("unterminated list");
            if (raw_.text[pos_] == ')') {
                ++pos_;
                return v;
            }
            auto item = value(depth + 1);
            if (!item) return std::move(item).error();
            v.items.push_back(std::move(item).value());
        }
    }

    // A backslash takes the next character as it stands, so "a\"b" gives a"b; a bare CR or LF, or
    // a text that ends first, is an error.
    Outcome<Value> quoted() {
        ++pos_;  // opening quote
        Value v;
        v.type = Value::Type::String;
        while (!at_end()) {
            char c = raw_.text[pos_++];
            if (c == '"') return v;
            if (c == '\r' || c == '\n') break;
            if (c == '\\') {
                if (at_end()) break;
                c = raw_.text[pos_++];
            }
            v.text += c;
        }
        return protocol_error("unterminated quoted string");
    }

    // The marker must read "{n}" followed by CRLF, as next_raw writes it, and the literals are
    // taken in order through next_literal_; "{5}" with a stored literal "hello" yields the String
    // "hello", while "{}" or a stored size that differs is an error.
    Outcome<Value> literal() {
        std::size_t close = raw_.text.find('}', pos_);
        if (close == std::string::npos || close == pos_ + 1)
            return protocol_error("malformed literal");
        std::uint64_t size = 0;
        auto [end, ec] = std::from_chars(raw_.text.data() + pos_ + 1, raw_.text.data() + close, size);
        if (ec != std::errc() || end != raw_.text.data() + close)
            return protocol_error("malformed literal size");
        if (raw_.text.compare(close + 1, 2, "\r\n") != 0 || next_literal_ >= raw_.literals.size())
            return protocol_error("literal marker without literal");
        std::string& bytes = raw_.literals[next_literal_++];
        if (bytes.size() != size) return protocol_error("literal size mismatch");
        pos_ = close + 3;
        Value v;
        v.type = Value::Type::String;
        v.text = std::move(bytes);
        return v;
    }

    // Stops at any delimiter; a '[' jumps to the first ']' after it, so "BODY[HEADER.FIELDS
    // (SUBJECT)]<0>" stays one atom despite its spaces and parentheses.
    Outcome<Value> atom() {
        std::size_t start = pos_;
        while (!at_end()) {
            char c = raw_.text[pos_];
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || c == '\r' ||
                c == '\n')
                break;
            if (c == '[') {
                // A section such as BODY[HEADER.FIELDS (SUBJECT)] belongs to the atom.
                std::size_t close = raw_.text.find(']', pos_);
                if (close == std::string::npos) return protocol_error("unterminated section");
                // A CR or LF before the ']' means the bracket closes only in text after a literal
                // marker, which the section may not span.
                if (raw_.text.find_first_of("\r\n", pos_) < close)
                    return protocol_error("unterminated section");
                pos_ = close + 1;
                continue;
            }
            ++pos_;
        }
        if (pos_ == start) return protocol_error("unexpected character in response");
        Value v;
        std::string_view text(raw_.text.data() + start, pos_ - start);
        // NIL in any letter case becomes a Nil value with empty text.
        if (iequals(text, "NIL")) {
            v.type = Value::Type::Nil;
        } else {
            v.type = Value::Type::Atom;
            v.text.assign(text);
        }
        return v;
    }

    RawResponse& raw_;
    const ReaderLimits& limits_;
    std::size_t pos_ = 0;
    std::size_t next_literal_ = 0;
    std::size_t count_ = 0;
};

// At most 10 digits fit a 64-bit sum without overflow; the range test then rejects "4294967296".
// Leading zeros pass: "007" gives 7.
std::optional<std::uint32_t> parse_number(std::string_view s) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// Exact upper-case comparison, so callers upper-case the name first.
bool is_status(std::string_view name) {
    return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH";
}

// For the first line of a status response or a continuation: where its resp-text begins.
std::optional<std::size_t> status_text_start(std::string_view line) {
    // A continuation's text begins after "+ " or after a lone "+". For "A1 OK [X {3}]" the tag
    // ends at 2, the name ends at 5 and 6 is returned, the '['. An untagged line accepts all five
    // status names, any other tag only OK, NO and BAD; "* 3 FETCH" gives nothing because "3" is no
    // status.
    if (!line.empty() && line[0] == '+') return line.size() > 1 && line[1] == ' ' ? 2 : 1;
    const std::size_t tag_end = line.find(' ');
    if (tag_end == std::string_view::npos || tag_end == 0) return std::nullopt;
    const std::size_t name_end = std::min(line.find(' ', tag_end + 1), line.size());
    const std::string name = upper(line.substr(tag_end + 1, name_end - tag_end - 1));
    if (line[0] == '*' && tag_end == 1) {
        if (!is_status(name)) return std::nullopt;
    } else if (name != "OK" && name != "NO" && name != "BAD") {
        return std::nullopt;
    }
    return std::min(name_end + 1, line.size());
}

// "* 12 FETCH ..." (any letter case).
bool untagged_fetch(std::string_view line) {
    // Needs at least one digit, one space, then FETCH followed by a space or the end: "* 12 fetch
    // (UID 5" matches, "* 12 FETCHX" does not. A shorter substr makes iequals fail before line[i +
    // 6] is read.
    if (line.substr(0, 2) != "* ") return false;
    std::size_t i = 2;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    return i > 2 && i < line.size() && line[i] == ' ' && iequals(line.substr(i + 1, 5), "FETCH") &&
           (line.size() == i + 6 || line[i + 6] == ' ');
}

}  // namespace

// Server refusals keep their text in diagnostic quotes; local failures append detail as it stands.
std::string ImapError::text() const {
    switch (kind) {
        case Kind::No: return "NO " + debug_quote(detail);
        case Kind::Bad: return "BAD " + debug_quote(detail);
        case Kind::Bye: return "BYE " + debug_quote(detail);
        case Kind::Io: return "I/O error: " + detail;
        case Kind::Protocol: return "protocol error: " + detail;
        case Kind::Validation: return "invalid argument: " + detail;
    }
    return detail;
}

std::string ImapError::debug() const { return std::string(kind_name(kind)) + "(" + debug_quote(detail) + ")"; }

// The unsigned cast makes 8-bit bytes fail; an empty text passes and quotes as "".
bool quotable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u <= 0x7e;
    });
}

// Only the double quote and backslash are escaped; CR, LF and other bytes pass through unchanged,
// so quotable() decides whether this form may be used.
std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool Value::is_atom(std::string_view name) const { return type == Type::Atom && iequals(text, name); }

std::optional<std::string_view> Value::string() const {
    if (type == Type::Atom || type == Type::String) return std::string_view(text);
    return std::nullopt;
}

// Unlike nz_number, leading zeros and 0 itself are accepted.
std::optional<std::uint32_t> Value::number() const {
    if (type != Type::Atom) return std::nullopt;
    return parse_number(text);
}

// The first-character test rejects both "0" and "012" before the range check.
std::optional<std::uint32_t> Value::nz_number() const {
    if (type != Type::Atom || text.empty() || text[0] == '0') return std::nullopt;
    return parse_number(text);
}

// data[0] alternates names and values; for "(UID 7 FLAGS (\Seen))" fetch_item("uid") returns the
// atom 7. The bound i + 1 ignores a name without a value.
const Value* Response::fetch_item(std::string_view item) const {
    if (name != "FETCH" || data.empty() || !data[0].is_list()) return nullptr;
    const auto& items = data[0].items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i].is_atom(item)) return &items[i + 1];
    return nullptr;
}

// raw is taken by value so the tokenizer can move the literals out of it.
Outcome<Response> parse_response(RawResponse raw, const ReaderLimits& limits) {
    Tokenizer t(raw, limits);
    Response r;
    if (t.peek() == '+') {
        r.kind = Response::Kind::Continuation;
        t.word();
        r.text = t.rest();
        return r;
    }
    std::string_view first = t.word();
    if (first.empty()) return protocol_error("empty response line");
    if (first == "*") {
        r.kind = Response::Kind::Untagged;
        std::string_view w = t.word();
        // A numeric second word is the message number: "* 12 EXISTS" gives number 12 and name
        // EXISTS.
        if (auto n = parse_number(w)) {
            r.number = n;
            w = t.word();
        }
        if (w.empty()) return protocol_error("untagged response without a name");
        r.name = upper(w);
        // Any name not listed below, such as EXISTS, and a numbered status both keep their
        // remaining text unparsed.
        if (is_status(r.name) && !r.number) {
            r.text = t.rest();
        } else if (r.name == "FETCH") {
            if (!r.number) return protocol_error("FETCH without a sequence number");
            auto v = t.values();
            if (!v) return std::move(v).error();
            r.data = std::move(v).value();
            // Exactly one list with an even count, which is the shape fetch_item walks in pairs.
            if (r.data.size() != 1 || !r.data[0].is_list() || r.data[0].items.size() % 2 != 0)
                return protocol_error("malformed FETCH response");
        } else if (r.name == "LIST" || r.name == "LSUB" || r.name == "SEARCH" ||
                   r.name == "FLAGS" || r.name == "STATUS" || r.name == "NAMESPACE") {
            auto v = t.values();
            if (!v) return std::move(v).error();
            r.data = std::move(v).value();
        } else {
            r.text = t.rest();
        }
        // Counts every item, lists included; the session adds these up against max_values per
        // command.
        r.values = t.count();
        return r;
    }
    // Any first word other than "*" is taken as the tag; the status in the error text is cut to 40
    // bytes.
    r.kind = Response::Kind::Tagged;
    r.tag.assign(first);
    std::string_view w = t.word();
    r.name = upper(w);
    if (r.name != "OK" && r.name != "NO" && r.name != "BAD")
        return protocol_error("tagged response with status " + debug_quote(w.substr(0, 40)));
    r.text = t.rest();
    return r;
}

// ---- Reader --------------------------------------------------------------------------------

ResponseReader::ResponseReader(ByteStream& stream, ReaderLimits limits)
    : stream_(stream), limits_(limits) {}

// Makes room before reading: a fully consumed buffer is cleared, and more than 64 KiB of consumed
// prefix is erased. Bytes are counted before the zero check, and the return is the number of new
// bytes, which read_line uses to rescan only those.
Outcome<std::size_t> ResponseReader::fill() {
    if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    } else if (pos_ > (64u << 10)) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    if (scratch_.empty()) scratch_.resize(64u << 10);
    auto n = stream_.read_some(scratch_.data(), scratch_.size());
    if (!n) return std::move(n).error();
    buffer_.append(scratch_.data(), n.value());
    bytes_read_ += n.value();
    if (n.value() == 0) return io_error("connection closed by the server");
    if (bytes_read_ - answer_start_ > limits_.max_answer) return protocol_error("answer too large");
    return n.value();
}

// Appends rather than replaces, so next_raw accumulates one response across literal boundaries and
// max_text bounds the whole text. A CR is dropped only when it sits right before the LF within the
// new part: "A1 OK\r\n" from position 0 gives "A1 OK" and moves pos_ to 7.
Outcome<void> ResponseReader::read_line(std::string& out) {
    std::size_t scanned = pos_;
    for (;;) {
        std::size_t lf = buffer_.find('\n', scanned);
        if (lf != std::string::npos) {
            std::size_t end = lf;
            if (end > pos_ && buffer_[end - 1] == '\r') --end;
            if (out.size() + (end - pos_) > limits_.max_text)
                return protocol_error("response line too long");
            out.append(buffer_, pos_, end - pos_);
            pos_ = lf + 1;
            return {};
        }
        if (out.size() + (buffer_.size() - pos_) > limits_.max_text)
            return protocol_error("response line too long");
        auto n = fill();
        if (!n) return std::move(n).error();
        // fill() may have moved the unread bytes to the front; only the new ones are unscanned.
        scanned = buffer_.size() - n.value();
    }
}

Outcome<void> ResponseReader::read_literal(std::string& out, std::uint64_t size) {
    // Up to 256 MiB is reserved as announced (address space only until bytes arrive); beyond
    // that memory grows with the bytes that actually arrive, never with the announced size.
    constexpr std::size_t kStart = 256u << 20;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, kStart)));
    prefer_huge_pages(out.data(), out.capacity());
    // Capacity doubles and is capped at the announced size: for 1 GiB it goes 256, 512, then 1024
    // MiB. prefer_huge_pages is called again after each reserve because the storage may have
    // moved.
    while (out.size() < size) {
        if (pos_ == buffer_.size()) {
            auto n = fill();
            if (!n) return std::move(n).error();
        }
        std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(size - out.size(), buffer_.size() - pos_));
        if (out.size() + take > out.capacity()) {
            std::uint64_t want = std::max<std::uint64_t>(out.capacity() * 2, out.size() + take);
            out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, size)));
            prefer_huge_pages(out.data(), out.capacity());
        }
        out.append(buffer_, pos_, take);
        pos_ += take;
    }
    return {};
}

// Consumes like read_literal without keeping bytes; fill() still counts them against the answer
// budget.
Outcome<void> ResponseReader::skip_literal(std::uint64_t size) {
    while (size > 0) {
        if (pos_ == buffer_.size()) {
            auto n = fill();
            if (!n) return std::move(n).error();
        }
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_.size() - pos_));
        pos_ += take;
        size -= take;
    }
    return {};
}

Outcome<Response> ResponseReader::next() {
    auto raw = next_raw();
    if (!raw) return std::move(raw).error();
    return parse_response(std::move(raw).value(), limits_);
}

// Drops unwanted FETCH responses, whose literals were skipped, and reads on; an error ends the
// loop at once.
Outcome<RawResponse> ResponseReader::next_raw() {
    for (;;) {
        bool unwanted = false;
        auto raw = next_raw(unwanted);
        if (!raw || !unwanted) return raw;
    }
}

Outcome<RawResponse> ResponseReader::next_raw(bool& unwanted) {
    RawResponse raw;
    // Where the resp-text of a status response (OK, NO, BAD, BYE, PREAUTH) or a continuation
    // begins. The grammar allows no literal in that text, so "{n}" at its end is text; only a
    // response code ("[...]") may still hold one.
    std::optional<std::size_t> status_text;
    for (;;) {
        auto line = read_line(raw.text);
        if (!line) return std::move(line).error();
        const std::string& t = raw.text;
        // A line that ends in {n} announces a literal of n bytes; the response goes on after it.
        if (t.empty() || t.back() != '}') break;
        std::size_t open = t.rfind('{');
        // "{}" has no digit between the braces and ends the response like plain text.
        if (open == std::string::npos || open + 2 > t.size() - 1) break;
        // Looked for only here: most first lines (every FETCH line without a body) end sooner.
        if (raw.literals.empty()) status_text = status_text_start(t);
        // status_text is set on the first line only and kept for the later ones, whose text still
        // starts at the same place. "A1 NO failed {3}" ends here, while a marker inside a leading
        // "[...]" is read as a literal.
        if (status_text) {
            const std::size_t at = *status_text;
            const bool in_code = at < t.size() && t[at] == '[' && t.find(']', at) > open;
            if (!in_code) break;
        }
        // Anything but digits between the braces, such as "{x}", makes the marker plain text and
        // the line ends the response.
        std::string_view digits(t.data() + open + 1, t.size() - open - 2);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            break;
        std::uint64_t size = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        if (ec != std::errc() || end != digits.data() + digits.size() || size > limits_.max_literal)
            return protocol_error("literal size too large");
        // An announcement that the answer cannot hold fails before any of it is waited for.
        const std::uint64_t used = bytes_read_ - (buffer_.size() - pos_) - answer_start_;
        if (size > limits_.max_answer || used > limits_.max_answer - size)
            return protocol_error("answer too large");
        // Whether nobody asked for this response is known from its first line.
        if (raw.literals.empty()) unwanted = !fetch_bodies_wanted_ && untagged_fetch(raw.text);
        // Gives the tokenizer the "{n}" followed by CRLF it expects, and the next read_line
        // appends the text that follows; a skipped literal still pushes an empty string.
        raw.text += "\r\n";
        std::string bytes;
        auto lit = unwanted ? skip_literal(size) : read_literal(bytes, size);
        if (!lit) return std::move(lit).error();
        raw.literals.push_back(std::move(bytes));
    }
    // Reached when a line ends without a literal marker, which completes the response.
    return raw;
}

}  // namespace velmorind::mail::imap
