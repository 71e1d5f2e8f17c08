// The steps the operations share: what the server offers, listing, the Sent choice, select,
// and following the open folder's count.
#include "mail/imap/shared_steps.hpp"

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
    // back through `listed`, unless such a plain name already takes that shown form.
    facts.listed.clear();
    std::set<std::string> plain;
    for (const auto& m : out)
        if (mailbox::encode_utf7(m.shown) == m.name) plain.insert(m.shown);
    for (const auto& m : out)
        if (!plain.count(m.shown)) facts.listed.emplace(m.shown, m.name);
    return out;
}

const Mailbox* sent_folder(const std::vector<Mailbox>& listed) {
    for (const auto& m : listed)
        if (m.selectable() && m.has("\\Sent")) return &m;
    static const char* const kUsual[] = {"sent", "sent items", "sent messages", "sent mail",
                                         "보낸편지함"};
    for (const auto& m : listed) {
        if (!m.selectable()) continue;
        std::string_view last = m.shown;
        if (!m.delimiter.empty()) {
            std::size_t at = last.rfind(m.delimiter);
            if (at != std::string_view::npos) last.remove_prefix(at + m.delimiter.size());
        }
        const std::string l = charset::full_lower(last);
        for (const char* usual : kUsual)
            if (l == usual) return &m;
    }
    for (const auto& m : listed) {
        if (!m.selectable()) continue;  // a \Noselect parent cannot take messages
        if (names_sent(m) || m.shown == "보낸편지함") return &m;
    }
    return nullptr;
}

bool names_sent(const Mailbox& mailbox) {
    const std::string last = charset::full_lower(mailbox::last_level(mailbox.shown, mailbox.delimiter));
    return mailbox::begins_word(last, "sent");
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
