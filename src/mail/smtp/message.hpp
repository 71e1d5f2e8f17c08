#pragma once
// Building an outgoing message: mailbox parsing, the header block and the MIME body.
// Separate from the transport so that it can be tested without a server.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail/error.hpp"
#include "mail/smtp/client.hpp"

namespace velmorind::mail::smtp_message {

struct Mailbox {
    std::string name;     // display name (UTF-8), empty when none
    std::string address;  // addr-spec in ASCII (IDN domains as punycode), usable in the envelope
    bool operator==(const Mailbox&) const = default;
};

// A bare address or a display name with the address in angle brackets; anything else (a
// group, several mailboxes, an address without domain, control characters) is rejected.
// CR and LF count as blanks, as in an unfolded header, so they never reach a header line.
std::optional<Mailbox> parse_mailbox(std::string_view text);

struct MessageInput {
    Mailbox from;
    std::vector<Mailbox> to;
    std::vector<Mailbox> cc;  // the Bcc mailboxes never reach the message text
    std::string subject;
    std::string body;
    bool is_html = false;
    std::span<const OutgoingAttachment> attachments;  // not copied: they can be large
    std::chrono::system_clock::time_point date;
};

// The complete message with CRLF line ends and a final CRLF. Fails with "메시지 생성 실패"
// (single part) or "멀티파트 메시지 생성 실패" (with attachments) when the builder fails.
Result<std::string> build_message(const MessageInput& input);

// "Wed, 16 Dec 2026 11:10:21 +0000"
std::string format_date(std::chrono::system_clock::time_point t);

// Header value text: plain when it is short printable ASCII, else RFC 2047 B words in UTF-8,
// folded so that no line passes 76 characters. `used` is the width already taken on the
// first line (the header name, colon and blank). CR and LF become blanks.
std::string encode_unstructured(std::string_view text, std::size_t used);

// Every line end (CRLF, lone CR, lone LF) as CRLF.
std::string crlf_line_ends(std::string_view bytes);
// The same, with a CRLF at the end.
std::string canonicalize_crlf(std::string_view bytes);
// canonicalize_crlf without a copy when the bytes are in that form already.
std::string ensure_crlf(std::string bytes);

}  // namespace velmorind::mail::smtp_message
