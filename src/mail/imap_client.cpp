// The client's life: connect and log in, log out, and what a discarded client does.
#include "mail/imap_client.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <optional>
#include <set>
#include <unordered_set>

#include "log.hpp"
#include "mail/imap_connection.hpp"
#include "mail/imap_ops.hpp"
#include "mail/imap_session.hpp"
#include "mail/mailbox_name.hpp"

namespace velmorind::mail {

using imap::Arg;
using imap::ImapError;

namespace {

constexpr const char* kHiddenText = "<server text hidden: it held the credentials>";

// The login failure as shown after "로그인 실패: ". A server may echo what it was sent: a
// text that holds the user name or the password in any form that went out (as typed, which
// is also the literal form, or quoted with its escapes) is replaced whole, so that nothing
// of it shows and short secrets cannot garble the rest.
std::string login_failure(ImapError error, const std::string& user, const std::string& password) {
    auto holds = [&](const std::string& secret) {
        if (secret.empty()) return false;
        if (error.detail.find(secret) != std::string::npos) return true;
        const std::string quoted = imap::quote(secret);
        const std::string_view escaped(quoted.data() + 1, quoted.size() - 2);
        return error.detail.find(escaped) != std::string::npos;
    };
    if (holds(password) || holds(user)) error.detail = kHiddenText;
    return "로그인 실패: " + error.debug();
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// The words of a capability list: "IMAP4rev1 NAMESPACE ...".
std::vector<std::string> capability_words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find(' ', i);
        if (end == std::string_view::npos) end = text.size();
        if (end > i) out.push_back(upper_ascii(text.substr(i, end - i)));
        i = end + 1;
    }
    return out;
}

// The capabilities in a login answer's "[CAPABILITY ...]" code; nothing when it has none.
std::optional<std::vector<std::string>> capability_code(std::string_view text) {
    constexpr std::string_view kCode = "[CAPABILITY ";
    if (text.size() < kCode.size() || upper_ascii(text.substr(0, kCode.size())) != kCode)
        return std::nullopt;
    std::size_t end = text.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    return capability_words(text.substr(kCode.size(), end - kCode.size()));
}

// Capabilities after login (the login answer's own list, else a CAPABILITY command), then
// the personal namespace (RFC 2342) where offered. What the server does not tell stays empty:
// names are then used without a prefix, as before.
detail::ServerFacts learn_server(ImapSession& session, const std::string& login_text) {
    detail::ServerFacts facts;
    if (auto caps = capability_code(login_text)) {
        facts.capabilities = std::move(*caps);
    } else if (auto r = session.run({imap::atom("CAPABILITY")})) {
        for (const auto& resp : r.value().untagged)
            if (resp.name == "CAPABILITY") facts.capabilities = capability_words(resp.text);
    }
    if (!facts.offers("NAMESPACE")) return facts;
    auto r = session.run({imap::atom("NAMESPACE")});
    if (!r) {
        VM_LOG_DEBUG(log::kImap, "NAMESPACE: {}", r.error().debug());
        return facts;
    }
    for (const auto& resp : r.value().untagged) {
        // * NAMESPACE (("INBOX." ".")) NIL NIL: the first personal namespace.
        if (resp.name != "NAMESPACE" || resp.data.empty() || !resp.data[0].is_list()) continue;
        const auto& personal = resp.data[0].items;
        if (personal.empty() || !personal[0].is_list() || personal[0].items.size() < 2) continue;
        if (auto prefix = personal[0].items[0].string()) facts.prefix.assign(*prefix);
        if (auto delimiter = personal[0].items[1].string()) facts.delimiter.assign(*delimiter);
    }
    // The prefix becomes part of folder names in log records and commands; one holding
    // control characters is no usable namespace, so it is ignored rather than passed on.
    const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    if (std::any_of(facts.prefix.begin(), facts.prefix.end(), control) ||
        std::any_of(facts.delimiter.begin(), facts.delimiter.end(), control)) {
        facts.prefix.clear();
        facts.delimiter.clear();
    }
    VM_LOG_DEBUG(log::kImap, "개인 네임스페이스: {} {}", debug_quote(facts.prefix),
                 debug_quote(facts.delimiter));
    return facts;
}
}  // namespace

ImapClient::ImapClient(MailConfig config) : config_(std::move(config)) {}

ImapClient::~ImapClient() {
    if (session_) (void)logout();
}

ImapClient::ImapClient(ImapClient&& other) noexcept
    : config_(std::move(other.config_)),
      session_(std::move(other.session_)),
      server_(std::move(other.server_)) {}

ImapClient& ImapClient::operator=(ImapClient&& other) noexcept {
    if (this != &other) {
        if (session_) (void)logout();
        config_ = std::move(other.config_);
        session_ = std::move(other.session_);
        server_ = std::move(other.server_);
    }
    return *this;
}

Result<void> ImapClient::connect(const std::string& password) {
    auto context = imap::make_tls_context();
    if (!context) return detail::over("TLS 연결 생성 실패", context.error());

    // One deadline for TCP, TLS, greeting and LOGIN together: a server that accepts and then
    // says nothing, or trickles, cannot keep the login waiting.
    const auto limits = imap::time_limits();
    const auto deadline = std::chrono::steady_clock::now() + limits.connect;
    auto stream = imap::open_tls(context.value(), config_.imap_server, config_.imap_port, deadline);
    if (!stream) return detail::over("IMAP 서버 연결 실패", stream.error());
    auto session = std::make_unique<ImapSession>(std::move(stream).value());
    session->set_deadline(deadline);
    if (auto greeting = session->read_greeting(); !greeting)
        return detail::over("IMAP 서버 연결 실패", greeting.error());

    const std::string& user = config_.username;
    if (user.find_first_of("\r\n") != std::string::npos ||
        password.find_first_of("\r\n") != std::string::npos) {
        session->close();
        ImapError refused{ImapError::Kind::Validation, "user name or password holds CR or LF"};
        return MailError::message("로그인 실패: " + refused.debug());
    }
    auto login = session->run({imap::atom("LOGIN"), imap::str(user), imap::str(password)}, true);
    if (!login) {
        session->close();
        if (login.error().timed_out)
            return detail::over("IMAP 서버 연결 실패", login.error());
        return MailError::message(login_failure(std::move(login).error(), user, password));
    }
    // From here on every command may take as long as its answer keeps flowing.
    session->set_deadline(std::nullopt);
    session->set_idle_limit(limits.idle);
    detail::ServerFacts facts = learn_server(*session, login.value().text);
    // An older session is dropped without LOGOUT.
    session_ = std::move(session);
    server_ = std::move(facts);
    VM_LOG_INFO(log::kImap, "IMAP 연결 성공: {}", debug_quote(config_.email));
    return {};
}

Result<void> ImapClient::logout() {
    std::unique_ptr<ImapSession> session = std::move(session_);
    server_ = {};
    if (!session) return {};
    // A server that stopped answering (say, a half-open socket after suspend) must not hold up
    // a logout, which may run with the IMAP slot's lock held, for long.
    session->set_deadline(std::chrono::steady_clock::now() + imap::time_limits().logout);
    auto r = session->run({imap::atom("LOGOUT")});
    session->close();
    if (!r) return detail::over("로그아웃 실패", r.error());
    return {};
}

std::string ImapClient::wire_name(const std::string& folder) const {
    if (auto it = server_.listed.find(folder); it != server_.listed.end()) return it->second;
    // No listed name holds control characters. Encoded, they would reach the server as a valid
    // name, and some servers echo the decoded name, line breaks and all, in their refusal.
    for (char c : folder)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return folder;
    return mailbox::encode_utf7(folder);
}

// ---- shared steps --------------------------------------------------------------------------

namespace detail {

bool ServerFacts::offers(std::string_view capability) const {
    const std::string want = upper_ascii(capability);
    for (const auto& c : capabilities)
        if (c == want) return true;
    return false;
}

bool Mailbox::has(std::string_view attribute) const {
    const std::string want = upper_ascii(attribute);
    for (const auto& a : attributes)
        if (upper_ascii(a) == want) return true;
    return false;
}

bool Mailbox::selectable() const {
    for (const auto& a : attributes) {
        std::string l = a;
        for (char& c : l)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (l == "\\noselect" || l == "\\nonexistent") return false;
    }
    return true;
}

imap::Outcome<std::vector<Mailbox>> list_mailboxes(ImapSession& session, ServerFacts& facts) {
    std::vector<imap::Arg> args{imap::atom("LIST"), imap::str(""), imap::str("*")};
    // Without it some servers (Cyrus) keep their \Sent, \Drafts ... marks to themselves.
    if (facts.offers("SPECIAL-USE")) args.push_back(imap::atom("RETURN (SPECIAL-USE)"));
    auto r = session.run(args);
    if (!r) return std::move(r).error();
    std::vector<Mailbox> out;
    for (const auto& resp : r.value().untagged) {
        if (resp.name != "LIST" || resp.data.size() < 3 || !resp.data[0].is_list()) continue;
        auto name = resp.data[2].string();
        if (!name) continue;
        Mailbox m;
        m.name.assign(*name);
        m.shown = mailbox::shown_name(m.name);
        if (auto d = resp.data[1].string()) m.delimiter.assign(*d);
        for (const auto& a : resp.data[0].items)
            if (auto t = a.string()) m.attributes.emplace_back(*t);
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
        const std::string l = lower_case(last);
        for (const char* usual : kUsual)
            if (l == usual) return &m;
    }
    for (const auto& m : listed) {
        if (!m.selectable()) continue;  // a \Noselect parent cannot take messages
        const std::string l = lower_case(m.shown);
        if (l.find("sent") != std::string::npos || l == "보낸편지함") return &m;
    }
    return nullptr;
}

imap::Outcome<std::uint32_t> select_folder(ImapSession& session, const std::string& folder,
                                           bool read_only) {
    return exists_of(
        session.run({imap::atom(read_only ? "EXAMINE" : "SELECT"), imap::str(folder)}));
}

imap::Outcome<std::uint32_t> exists_of(imap::Outcome<ImapSession::Reply> answer) {
    if (!answer) return answer.error();
    std::uint32_t exists = 0;
    for (const auto& resp : answer.value().untagged)
        if (resp.name == "EXISTS" && resp.number) exists = *resp.number;
    return exists;
}

std::string lower_case(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::vector<std::uint32_t> search_results(const ImapSession::Reply& reply) {
    std::vector<std::uint32_t> out;
    std::unordered_set<std::uint32_t> seen;
    for (const auto& resp : reply.untagged) {
        if (resp.name != "SEARCH") continue;
        for (const auto& v : resp.data)
            if (auto n = v.nz_number(); n && seen.insert(*n).second) out.push_back(*n);
    }
    return out;
}

}  // namespace detail
}  // namespace velmorind::mail
