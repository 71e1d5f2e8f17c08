#pragma once
// Mailbox names on the wire (modified UTF-7, RFC 3501 section 5.1.3) and as people read them.
#include <initializer_list>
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

// Whether `word` stands in `text` as a whole word (neither side touches an ASCII letter, a
// digit or a non-ASCII character), or run together with one of `run_together` that then ends
// the word: "sent" holds in "sent items", "sent-mail" and, with "mail", in "sentmail"; not in
// "presentations", "unsent" or "sentry".
bool holds_word(std::string_view text, std::string_view word,
                std::initializer_list<std::string_view> run_together = {});

}  // namespace velmorind::mail::mailbox
