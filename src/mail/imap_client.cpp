// The client's life: connect and log in, log out, and what a discarded client does.
#include "mail/imap_client.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <unordered_set>

#include "log.hpp"
#include "mail/imap_connection.hpp"
#include "mail/imap_ops.hpp"
#include "mail/imap_session.hpp"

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

}  // namespace

ImapClient::ImapClient(MailConfig config) : config_(std::move(config)) {}

ImapClient::~ImapClient() {
    if (session_) (void)logout();
}

ImapClient::ImapClient(ImapClient&& other) noexcept
    : config_(std::move(other.config_)), session_(std::move(other.session_)) {}

ImapClient& ImapClient::operator=(ImapClient&& other) noexcept {
    if (this != &other) {
        if (session_) (void)logout();
        config_ = std::move(other.config_);
        session_ = std::move(other.session_);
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
    // An older session is dropped without LOGOUT.
    session_ = std::move(session);
    VM_LOG_INFO(log::kImap, "IMAP 연결 성공: {}", debug_quote(config_.email));
    return {};
}

Result<void> ImapClient::logout() {
    std::unique_ptr<ImapSession> session = std::move(session_);
    if (!session) return {};
    // A server that stopped answering (say, a half-open socket after suspend) must not hold up
    // a logout, which may run with the IMAP slot's lock held, for long.
    session->set_deadline(std::chrono::steady_clock::now() + imap::time_limits().logout);
    auto r = session->run({imap::atom("LOGOUT")});
    session->close();
    if (!r) return detail::over("로그아웃 실패", r.error());
    return {};
}

// ---- shared steps --------------------------------------------------------------------------

namespace detail {

bool Mailbox::selectable() const {
    for (const auto& a : attributes) {
        std::string l = a;
        for (char& c : l)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (l == "\\noselect" || l == "\\nonexistent") return false;
    }
    return true;
}

imap::Outcome<std::vector<Mailbox>> list_mailboxes(ImapSession& session) {
    auto r = session.run({imap::atom("LIST"), imap::str(""), imap::str("*")});
    if (!r) return std::move(r).error();
    std::vector<Mailbox> out;
    for (const auto& resp : r.value().untagged) {
        if (resp.name != "LIST" || resp.data.size() < 3 || !resp.data[0].is_list()) continue;
        auto name = resp.data[2].string();
        if (!name) continue;
        Mailbox m;
        m.name.assign(*name);
        for (const auto& a : resp.data[0].items)
            if (auto t = a.string()) m.attributes.emplace_back(*t);
        out.push_back(std::move(m));
    }
    return out;
}

imap::Outcome<std::uint32_t> select_folder(ImapSession& session, const std::string& folder,
                                           bool read_only) {
    auto r = session.run({imap::atom(read_only ? "EXAMINE" : "SELECT"), imap::str(folder)});
    if (!r) return std::move(r).error();
    std::uint32_t exists = 0;
    for (const auto& resp : r.value().untagged)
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
