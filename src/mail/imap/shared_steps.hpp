#pragma once
// Steps shared by the ImapClient operations (internal to the IMAP layer): what the server
// offers, listing, the Sent choice, select, and following the open folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/error.hpp"
#include "mail/imap/client.hpp"
#include "mail/imap/session.hpp"
#include "mail/debug_text.hpp"
#include "mail/mime/charsets.hpp"

namespace velmorind::mail::detail {

inline constexpr const char* kNotConnected = texts::kNotConnected;

// A library failure as the cause under a fixed top message.
inline MailError over(const char* top, const imap::ImapError& e) {
    return MailError::context(top, e.text());
}
inline MailError over(std::string top, const imap::ImapError& e) {
    return MailError::context(std::move(top), e.text());
}

struct Mailbox {
    std::string name;                     // bytes as listed
    std::string shown;                    // the name as people read it (decoded)
    std::string delimiter;                // hierarchy delimiter; empty for NIL
    std::vector<std::string> attributes;  // \Noselect, \HasChildren, \Sent ...
    bool selectable() const;
    bool has(std::string_view attribute) const;  // case-insensitive
};

// LIST "" "*", with RETURN (SPECIAL-USE) where the server offers it. Renews `facts.listed`.
imap::Outcome<std::vector<Mailbox>> list_mailboxes(ImapSession& session, ServerFacts& facts);

// Whether the name's last hierarchy level holds "sent" as a whole word, or run together with
// mail, items or messages (Sent Items, SentMail, Sent-Items, [Gmail]/Sent Mail; not
// Presentations, Consent, Unsent, Sentry).
bool names_sent(const Mailbox& mailbox);

// The mailbox that receives the Sent copy: the one marked \Sent; else, among those whose last
// hierarchy level is a usual Sent name or names_sent, the shallowest (`prefix`, the personal
// namespace, counts as the top), a usual name before the others, the server's order among
// equals. Null when none qualifies. Connect creates "Sent" exactly when this finds nothing.
const Mailbox* sent_folder(const std::vector<Mailbox>& listed, std::string_view prefix);

// SELECT (or EXAMINE when `read_only`) of a folder; gives the number of messages (EXISTS).
imap::Outcome<std::uint32_t> select_folder(ImapSession& session, const std::string& folder,
                                           bool read_only = false);

// Follows an answer's news of the selected folder: EXISTS gives its number of messages, each
// EXPUNGE takes one off. (Flags are not kept here: every read fetches them afresh.)
void follow(Selected& selected, const std::vector<imap::Response>& untagged);

// Runs a command in the selected folder and follows its answer. A failed command's untagged
// responses are not handed back, so its news is lost: the selection is then forgotten, and
// the next operation selects again.
imap::Outcome<ImapSession::Reply> follow(std::optional<Selected>& selected,
                                         imap::Outcome<ImapSession::Reply> answer);

// The number of messages (EXISTS) of a SELECT or EXAMINE answer.
imap::Outcome<std::uint32_t> exists_of(imap::Outcome<ImapSession::Reply> answer);

// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
using charset::utf8_lossy;
using mail::debug_list;  // ["a", "b"]

}  // namespace velmorind::mail::detail
