#pragma once
// MIME parsing of a fetched message (GMime) and the conversions between its text and HTML
// bodies (libxml2 for HTML).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/records.hpp"

namespace velmorind::mail {

struct ParsedMessage {
    std::optional<std::string> message_id;  // without the angle brackets
    std::optional<std::string> body_text;   // both present when the message has either body
    std::optional<std::string> body_html;
    std::vector<Attachment> attachments;    // in message order
};

// Parses a whole RFC 5322 message. The bytes are consumed (released as soon as the parser holds
// its own copy). Nothing when the parser gives no message.
std::optional<ParsedMessage> parse_message(std::string bytes);

// Plain text as HTML: escaped, line breaks kept as <br>.
std::string text_to_html(std::string_view text);
// HTML as plain text: script, style and head dropped, blocks on lines of their own.
std::string html_to_text(std::string_view html);

}  // namespace velmorind::mail
