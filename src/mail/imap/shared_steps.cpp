// The steps the operations share: what the server offers, listing, the Sent choice, select,
// and following the open folder's count.
#include "mail/imap/shared_steps.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "mail/ascii.hpp"
#include "mail/imap/commands.hpp"
#include "mail/imap/mailbox_name.hpp"
#include "mail/mime/charsets.hpp"

namespace velmorind::mail {

namespace detail {

bool ServerFacts::offers(std::string_view capability) const {
    for (const auto& c : capabilities)
        if (ascii::iequals(c, capability)) return true;
    return false;
}

bool Mailbox::has(std::string_view attribute) const {
    for (const auto& a : attributes)
        if (ascii::iequals(a, attribute)) return true;
    return false;
}

bool Mailbox::selectable() const {
    for (const auto& a : attributes) {
        if (ascii::iequals(a, "\\noselect") || ascii::iequals(a, "\\nonexistent")) return false;
    }
    return true;
}

imap::Outcome<std::vector<Mailbox>> list_mailboxes(ImapSession& session, ServerFacts& facts) {
    // Without RETURN (SPECIAL-USE) some servers (Cyrus) keep their \Sent, \Drafts ... marks
    // to themselves.
    auto r = session.run(imap::list_all(facts.offers("SPECIAL-USE")));
    if (!r) return std::move(r).error();
    std::vector<Mailbox> out;
    for (const auto& resp : r.value().untagged) {
        auto item = imap::list_item(resp);
        if (!item) continue;
        Mailbox m;
        m.name = std::move(item->name);
        m.shown = mailbox::shown_name(m.name);
        m.delimiter = std::move(item->delimiter);
        m.attributes = std::move(item->attributes);
        out.push_back(std::move(m));
    }
    // Names whose shown form encodes back to the listed bytes need no entry; the others map
    // back through `listed`, unless such a plain name already takes that shown form. A shown
    // form with control characters always maps back: the page's name is not sent as it stands.
    facts.listed.clear();
    std::set<std::string> plain;
    for (const auto& m : out)
        if (!ascii::has_control(m.shown) && mailbox::encode_utf7(m.shown) == m.name)
            plain.insert(m.shown);
    for (const auto& m : out)
        if (!plain.count(m.shown)) facts.listed.emplace(m.shown, m.name);
    return out;
}

namespace {

// How far below the top a folder sits: 0 at the top level or right under the personal
// namespace ("INBOX." on Cyrus), one more for each level under that.
std::size_t depth(const Mailbox& m, std::string_view prefix) {
    std::string_view name = m.name;
    if (!prefix.empty() && name.size() > prefix.size() && name.starts_with(prefix))
        name.remove_prefix(prefix.size());
    if (m.delimiter.empty()) return 0;
    std::size_t levels = 0;
    for (std::size_t at = name.find(m.delimiter); at != std::string_view::npos;
         at = name.find(m.delimiter, at + m.delimiter.size()))
        ++levels;
    return levels;
}

}  // namespace

const Mailbox* sent_folder(const std::vector<Mailbox>& listed, std::string_view prefix) {
    for (const auto& m : listed)
        if (m.selectable() && m.has("\\Sent")) return &m;
    static const char* const kUsual[] = {"sent", "sent items", "sent messages", "sent mail",
                                         "보낸편지함"};
    // The shallowest candidate, then a usual name over one that only holds the word, then the
    // server's order: a Sent folder kept inside an archive or the trash is not the account's.
    const Mailbox* best = nullptr;
    std::pair<std::size_t, int> best_key;
    for (const auto& m : listed) {
        if (!m.selectable()) continue;  // a \Noselect parent cannot take messages
        const std::string last = charset::full_lower(mailbox::last_level(m.shown, m.delimiter));
        int tier = -1;
        if (std::any_of(std::begin(kUsual), std::end(kUsual), [&](const char* u) { return last == u; }))
            tier = 0;
        else if (names_sent(m))
            tier = 1;
        if (tier < 0) continue;
        const std::pair<std::size_t, int> key{depth(m, prefix), tier};
        if (!best || key < best_key) {
            best = &m;
            best_key = key;
        }
    }
    return best;
}

bool names_sent(const Mailbox& mailbox) {
    const std::string last = charset::full_lower(mailbox::last_level(mailbox.shown, mailbox.delimiter));
    return mailbox::holds_word(last, "sent", {"mail", "items", "messages"});
}

imap::Outcome<std::uint32_t> select_folder(ImapSession& session, const std::string& folder,
                                           bool read_only) {
    return exists_of(session.run(read_only ? imap::examine(folder) : imap::select(folder)));
}

void follow(Selected& selected, const std::vector<imap::Response>& untagged) {
    for (const auto& resp : untagged) {
        if (resp.name == "EXISTS" && resp.number) {
            selected.exists = *resp.number;
        } else if (resp.name == "EXPUNGE" && selected.exists > 0) {
            --selected.exists;
        }
    }
}

imap::Outcome<ImapSession::Reply> follow(std::optional<Selected>& selected,
                                         imap::Outcome<ImapSession::Reply> answer) {
    if (!answer) {
        selected.reset();
    } else if (selected) {
        follow(*selected, answer.value().untagged);
    }
    return answer;
}

imap::Outcome<std::uint32_t> exists_of(imap::Outcome<ImapSession::Reply> answer) {
    if (!answer) return answer.error();
    return imap::exists_of(answer.value().untagged);
}

}  // namespace detail
}  // namespace velmorind::mail
