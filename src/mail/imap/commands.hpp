#pragma once
// The IMAP commands this client sends, one function each, and typed readings of their answers.
// A command is built here from protocol words (Atom: one word, a number, a sequence set, or an
// item list built here) and outside text (String, Literal); the operations in ImapClient never
// spell protocol grammar themselves.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/client.hpp"
#include "mail/imap/protocol.hpp"

namespace velmorind::mail::imap {

using Command = std::vector<Arg>;

// ---- Commands ------------------------------------------------------------------------------

Command login(std::string user, std::string password);  // LOGIN user password
Command logout();                                        // LOGOUT
Command capability();                                    // CAPABILITY
Command namespaces();                                    // NAMESPACE (RFC 2342)
// LIST "" "*", with RETURN (SPECIAL-USE) (RFC 6154) when asked for.
Command list_all(bool special_use);
Command select(std::string mailbox);   // SELECT mailbox
Command examine(std::string mailbox);  // EXAMINE mailbox
Command create(std::string mailbox);   // CREATE mailbox
// FETCH first:last (UID FLAGS ENVELOPE): the list of a folder, by message number.
Command fetch_headers(std::uint32_t first, std::uint32_t last);
// UID FETCH uid (FLAGS BODY[] ENVELOPE): one whole message.
Command uid_fetch_message(std::uint32_t uid);
// UID STORE uid +FLAGS (flag)
Command uid_store_add_flag(std::uint32_t uid, std::string_view flag);
Command uid_move(std::uint32_t uid, std::string mailbox);  // UID MOVE uid mailbox (RFC 6851)
Command expunge();                                          // EXPUNGE
Command noop();                                             // NOOP
Command uid_search_unseen();                                // UID SEARCH UNSEEN
// UID SEARCH [CHARSET UTF-8] OR SUBJECT text FROM text; the charset is named for 8-bit text.
Command uid_search_subject_or_from(const std::string& text);
// APPEND mailbox () message: no flags, no date.
Command append(std::string mailbox, std::string message);

// ---- Answers -------------------------------------------------------------------------------

// The words of a capability list ("IMAP4rev1 NAMESPACE ..."), upper-cased.
std::vector<std::string> capability_words(std::string_view text);
// The capabilities of a "[CAPABILITY ...]" response code at the start of a response text.
std::optional<std::vector<std::string>> capability_code(std::string_view text);
// The capabilities of untagged CAPABILITY responses (the last one counts).
std::optional<std::vector<std::string>> capabilities_of(const std::vector<Response>& untagged);

// The first personal namespace of a NAMESPACE response: * NAMESPACE (("INBOX." ".")) NIL NIL.
struct Namespace {
    std::string prefix;
    std::string delimiter;  // empty for NIL
};
std::optional<Namespace> personal_namespace(const Response& response);

// One LIST response: * LIST (\HasNoChildren) "/" INBOX.
struct ListItem {
    std::vector<std::string> attributes;
    std::string delimiter;  // empty for NIL
    std::string name;       // bytes as listed
};
std::optional<ListItem> list_item(const Response& response);

// Whether a SELECT answer's text opens with the [READ-ONLY] code: the folder is open, but
// changes to its messages are refused.
bool read_only_code(std::string_view text);

// The number of messages (EXISTS) of a SELECT or EXAMINE answer; 0 when none was told.
std::uint32_t exists_of(const std::vector<Response>& untagged);

// The numbers of all SEARCH responses, each once, in the order received.
std::vector<std::uint32_t> search_numbers(const std::vector<Response>& untagged);

// The envelope fields this client reads: date, subject, first From address (RFC 3501 7.4.2).
struct Envelope {
    std::optional<std::string> date;
    std::optional<std::string> subject;
    std::optional<EnvelopeAddress> from;
};

// The items of one FETCH response that this client reads.
struct FetchItems {
    std::optional<std::uint32_t> uid;  // absent when missing or malformed (never 0)
    bool seen = false;                 // \Seen among FLAGS
    std::optional<Envelope> envelope;  // absent when missing or malformed
    Value* body = nullptr;             // BODY[], not NIL; points into the response
};
// Nothing for a response that is not a FETCH.
std::optional<FetchItems> fetch_items(Response& response);

}  // namespace velmorind::mail::imap
