#pragma once
// The IMAP4rev1 wire layer: command arguments, the response reader and its tokenizer.
// Independent of TLS: it reads and writes through a ByteStream, so it can be driven from
// memory (tests, fuzzing) as well as from the network.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include "mail/debug_text.hpp"
#include "mail/result.hpp"

namespace velmorind::mail::imap {

// A failure of the IMAP layer. `detail` is the server's response text (with its response code)
// for NO, BAD and BYE, else a description of the local failure.
struct ImapError {
    enum class Kind { No, Bad, Bye, Io, Protocol, Validation };
    Kind kind = Kind::Protocol;
    std::string detail;
    bool timed_out = false;  // an I/O error because a time limit ran out

    // NO "[TRYCREATE] Mailbox doesn't exist: X", "I/O error: connection closed by the server".
    // The server's text is in diagnostic form, since this text goes into log records.
    std::string text() const;
    // Kind and detail in diagnostic form: No("[AUTHENTICATIONFAILED] Authentication failed.").
    std::string debug() const;
    // An I/O or protocol failure, or BYE: the session cannot go on after it. (NO and BAD
    // refuse one command only.)
    bool breaks_session() const { return kind == Kind::Io || kind == Kind::Protocol || kind == Kind::Bye; }
};

// A text in diagnostic form: in double quotes, with quotes, backslashes and control
// characters escaped.
using mail::debug_quote;

// A value or an ImapError.
template <class T>
using Outcome = BasicResult<T, ImapError>;

inline ImapError io_error(std::string detail) { return {ImapError::Kind::Io, std::move(detail)}; }
inline ImapError timeout_error(std::string detail) {
    return {ImapError::Kind::Io, std::move(detail), true};
}
inline ImapError protocol_error(std::string detail) {
    return {ImapError::Kind::Protocol, std::move(detail)};
}

// A byte connection to the server.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads at least one byte; 0 means the server closed the connection.
    virtual Outcome<std::size_t> read_some(char* buffer, std::size_t size) = 0;
    virtual Outcome<void> write_all(std::string_view data) = 0;
    // Every read and write must be done by `deadline` (nothing: no such limit).
    virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        (void)deadline;
    }
    // A read or write fails when the server lets `limit` pass without taking or sending a
    // byte (zero: no such limit). Unlike a deadline this never cuts an answer that flows.
    virtual void set_idle_limit(std::chrono::milliseconds limit) { (void)limit; }
    // Ends the connection without any further protocol exchange.
    virtual void close() {}
};

// ---- Command arguments ---------------------------------------------------------------------

// One argument of a command. An Atom is protocol text that this program writes itself (command
// names, numbers, item lists) and goes out as it stands; a String is outside text and goes out
// as a quoted string when it is printable ASCII, else as a synchronising literal; a Literal is
// always sent as a literal (message bytes).
struct Arg {
    enum class Kind { Atom, String, Literal };
    Kind kind;
    std::string text;
};
inline Arg atom(std::string text) { return {Arg::Kind::Atom, std::move(text)}; }
inline Arg str(std::string text) { return {Arg::Kind::String, std::move(text)}; }
inline Arg literal(std::string text) { return {Arg::Kind::Literal, std::move(text)}; }

// Whether a text can go out as a quoted string: printable ASCII only (no CR, LF, NUL, 8-bit).
bool quotable(std::string_view text);
// The quoted-string form: "..." with backslash and double quote escaped.
std::string quote(std::string_view text);

// ---- Responses -----------------------------------------------------------------------------

// A data item of a response: an atom (NUMBER, \Seen, BODY[] ...), a string (quoted or literal,
// as bytes), NIL, or a parenthesised list.
struct Value {
    enum class Type { Atom, String, Nil, List };
    Type type = Type::Nil;
    std::string text;           // atom text or string bytes
    std::vector<Value> items;   // list members

    bool is_atom(std::string_view name) const;  // case-insensitive
    bool is_list() const { return type == Type::List; }
    bool is_nil() const { return type == Type::Nil; }
    // The text of a string or atom; nothing for NIL and lists.
    std::optional<std::string_view> string() const;
    // An atom that is a number up to 2^32-1.
    std::optional<std::uint32_t> number() const;
    // A UID or message number as the grammar writes it: 1 to 2^32-1, no leading zeros.
    std::optional<std::uint32_t> nz_number() const;
};

struct Response {
    enum class Kind { Untagged, Tagged, Continuation };
    Kind kind = Kind::Untagged;
    std::string tag;                     // tagged responses
    std::optional<std::uint32_t> number; // "* 12 EXISTS", "* 3 FETCH (...)"
    std::string name;                    // upper-cased: OK NO BAD BYE PREAUTH LIST FETCH EXISTS ...
    std::string text;                    // resp-text of OK/NO/BAD/BYE/PREAUTH and continuations
    std::vector<Value> data;             // parsed data of LIST, LSUB, SEARCH, FETCH, FLAGS, STATUS
    std::size_t values = 0;              // how many data items were parsed (lists included)

    // For FETCH: the value of a data item (UID, FLAGS, ENVELOPE, BODY[]), if present.
    const Value* fetch_item(std::string_view item) const;
};

// Limits on what a server can make us hold.
struct ReaderLimits {
    std::size_t max_text = 64u << 20;             // the text of one response, literals aside
    std::uint64_t max_literal = 1ull << 30;       // one literal
    std::size_t max_depth = 64;                   // nesting of lists
    // Everything one operation reads (the answers to all its commands, or the greeting and
    // login), every untagged response and literal included, counted as the bytes arrive: a
    // server that keeps sending must not make us hold without end.
    std::uint64_t max_answer = 3ull << 29;        // bytes (1.5 GiB)
    std::size_t max_responses = 1u << 20;         // untagged responses
    // Data items (each costs far more memory than its bytes on the wire), per response and
    // per answer.
    std::size_t max_values = 1u << 22;
};

struct RawResponse;

// Reads one complete response at a time (its line with every literal inside it) and parses it.
class ResponseReader {
public:
    explicit ResponseReader(ByteStream& stream, ReaderLimits limits = {});
    Outcome<Response> next();
    // One complete response as read, not parsed.
    Outcome<RawResponse> next_raw();
    // Starts a new budget: from here on at most `max_answer` bytes may arrive, counted as they
    // arrive (literals and bytes still buffered included) until the next call.
    void begin_answer() { answer_start_ = bytes_read_ - (buffer_.size() - pos_); }
    // Whether untagged FETCH responses with literals are asked for (by a FETCH command). When
    // not, such a response (a message body nobody asked for) is read and dropped as it arrives:
    // its bytes count against the budget but are never held.
    void want_fetch_bodies(bool wanted) { fetch_bodies_wanted_ = wanted; }
    // Bytes received from the stream so far.
    std::uint64_t bytes_read() const { return bytes_read_; }
    const ReaderLimits& limits() const { return limits_; }

private:
    Outcome<std::size_t> fill();
    Outcome<void> read_line(std::string& out);
    // One response; `unwanted` tells that it was an unwanted FETCH, read without its literals.
    Outcome<RawResponse> next_raw(bool& unwanted);
    Outcome<void> read_literal(std::string& out, std::uint64_t size);
    Outcome<void> skip_literal(std::uint64_t size);

    ByteStream& stream_;
    ReaderLimits limits_;
    std::string buffer_;
    std::string scratch_;
    std::size_t pos_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t answer_start_ = 0;
    bool fetch_bodies_wanted_ = true;
};

// A response as read from the wire: its text, where every literal is marked by its "{n}"
// followed by CRLF, and the literals in order.
struct RawResponse {
    std::string text;
    std::vector<std::string> literals;
};
Outcome<Response> parse_response(RawResponse raw, const ReaderLimits& limits = {});

}  // namespace velmorind::mail::imap
