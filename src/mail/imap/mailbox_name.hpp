#pragma once
// Mailbox names on the wire (modified UTF-7, RFC 3501 section 5.1.3) and as people read them.
#include <optional>
#include <string>
#include <string_view>

namespace velmorind::mail::mailbox {

// The text of a name in modified UTF-7: printable ASCII stands for itself, "&-" for "&",
// "&...-" for UTF-16 in base64 with "," for "/". Nothing when the bytes are not of that form
// (8-bit or control bytes, bad base64, stray bits, unpaired surrogates, an unended "&").
std::optional<std::string> decode_utf7(std::string_view listed);

// The modified UTF-7 form of a UTF-8 text; the shortest one, as servers write it. Bytes that
// are not UTF-8 are passed through unchanged.
std::string encode_utf7(std::string_view text);

// The name as shown and matched: decoded where it is modified UTF-7, else the bytes read as
// UTF-8 (servers that list raw UTF-8), with U+FFFD for what is not UTF-8.
std::string shown_name(std::string_view listed);

// The last hierarchy level of a name ("Sent Mail" of "[Gmail]/Sent Mail"); the whole name when
// the delimiter is empty or absent from it.
std::string_view last_level(std::string_view name, std::string_view delimiter);

// Whether `word` begins a word of `text`: at its start, or right after a character that is
// neither an ASCII letter nor a digit nor part of a non-ASCII character. "sent" begins a word
// of "sent items", "sent-mail" and "sentmail", not of "presentations" or "unsent".
bool begins_word(std::string_view text, std::string_view word);

}  // namespace velmorind::mail::mailbox
