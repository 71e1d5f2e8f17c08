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

// The login failure as shown after "로그인 실패: ". A server may echo what it was sent; the
// credentials never reach the text.
std::string login_failure(ImapError error, const std::string& user, const std::string& password) {
    auto hide = [&](const std::string& secret) {
        if (secret.empty()) return;
        for (std::size_t at = error.detail.find(secret); at != std::string::npos;
             at = error.detail.find(secret, at + 8))
            error.detail.replace(at, secret.size(), "<hidden>");
    };
    // The longer first, so that one held inside the other is hidden whole.
    if (password.size() >= user.size()) {
        hide(password);
        hide(user);
    } else {
        hide(user);
        hide(password);
    }
    return "로그인 실패: " + error.debug();
}

// A server that stopped answering (say, a half-open socket after suspend) must not hold up
// a logout for ever.
constexpr std::chrono::seconds kLogoutLimit{10};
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

    auto stream = imap::open_tls(context.value(), config_.imap_server, config_.imap_port);
    if (!stream) return detail::over("IMAP 서버 연결 실패", stream.error());
    auto session = std::make_unique<ImapSession>(std::move(stream).value());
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
        return MailError::message(login_failure(std::move(login).error(), user, password));
    }
    // An older session is dropped without LOGOUT.
    session_ = std::move(session);
    VM_LOG_INFO(log::kImap, "IMAP 연결 성공: {}", config_.email);
    return {};
}

Result<void> ImapClient::logout() {
    std::unique_ptr<ImapSession> session = std::move(session_);
    if (!session) return {};
    session->set_timeout(kLogoutLimit);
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
            if (auto n = v.number(); n && seen.insert(*n).second) out.push_back(*n);
    }
    return out;
}

}  // namespace detail
}  // namespace velmorind::mail
