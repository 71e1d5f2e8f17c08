// The client's life: connect and log in, log out, and what a discarded client does.
#include "mail/imap/client.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "log.hpp"
#include "mail/ascii.hpp"
#include "mail/imap/commands.hpp"
#include "mail/imap/connection.hpp"
#include "mail/imap/shared_steps.hpp"
#include "mail/imap/session.hpp"
#include "mail/imap/mailbox_name.hpp"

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

// Capabilities after login (the login answer's own list, else a CAPABILITY command), then
// the personal namespace (RFC 2342) where offered. What the server does not tell stays empty:
// names are then used without a prefix, as before.
detail::ServerFacts learn_server(ImapSession& session, const std::string& login_text) {
    detail::ServerFacts facts;
    if (auto caps = imap::capability_code(login_text)) {
        facts.capabilities = std::move(*caps);
    } else if (auto r = session.run(imap::capability())) {
        if (auto caps = imap::capabilities_of(r.value().untagged)) facts.capabilities = std::move(*caps);
    }
    if (!facts.offers("NAMESPACE")) return facts;
    auto r = session.run(imap::namespaces());
    if (!r) {
        VM_LOG_DEBUG(log::kImap, "NAMESPACE: {}", r.error().debug());
        return facts;
    }
    for (const auto& resp : r.value().untagged) {
        if (auto personal = imap::personal_namespace(resp)) {
            facts.prefix = std::move(personal->prefix);
            facts.delimiter = std::move(personal->delimiter);
        }
    }
    // The prefix becomes part of folder names in log records and commands; one holding
    // control characters is no usable namespace, so it is ignored rather than passed on.
    if (ascii::has_control(facts.prefix) || ascii::has_control(facts.delimiter)) {
        facts.prefix.clear();
        facts.delimiter.clear();
    }
    VM_LOG_DEBUG(log::kImap, "개인 네임스페이스: {} {}", debug_quote(facts.prefix),
                 debug_quote(facts.delimiter));
    return facts;
}
}  // namespace

ImapClient::ImapClient(MailConfig config) : config_(std::move(config)) {}

ImapClient::ImapClient(MailConfig config, StreamOpener opener)
    : config_(std::move(config)), opener_(std::move(opener)) {}

ImapClient::~ImapClient() {
    if (session_) (void)logout();
}

ImapClient::ImapClient(ImapClient&& other) noexcept
    : config_(std::move(other.config_)),
      opener_(std::move(other.opener_)),
      session_(std::move(other.session_)),
      server_(std::move(other.server_)),
      selected_(std::exchange(other.selected_, std::nullopt)) {}

ImapClient& ImapClient::operator=(ImapClient&& other) noexcept {
    if (this != &other) {
        if (session_) (void)logout();
        config_ = std::move(other.config_);
        opener_ = std::move(other.opener_);
        session_ = std::move(other.session_);
        server_ = std::move(other.server_);
        selected_ = std::exchange(other.selected_, std::nullopt);
    }
    return *this;
}

Result<std::unique_ptr<imap::ByteStream>> ImapClient::open_stream(
    std::chrono::steady_clock::time_point deadline) const {
    imap::Outcome<std::unique_ptr<imap::ByteStream>> stream = imap::io_error("no stream");
    if (opener_) {
        stream = opener_(config_, deadline);
    } else {
        auto context = imap::make_tls_context();
        if (!context) return detail::over("TLS 연결 생성 실패", context.error());
        stream = imap::open_tls(context.value(), config_.imap_server, config_.imap_port, deadline);
    }
    if (!stream) return detail::over("IMAP 서버 연결 실패", stream.error());
    return std::move(stream).value();
}

Result<void> ImapClient::connect(const std::string& password) {
    // One deadline for TCP, TLS, greeting and LOGIN together: a server that accepts and then
    // says nothing, or trickles, cannot keep the login waiting.
    const auto limits = imap::time_limits();
    const auto deadline = std::chrono::steady_clock::now() + limits.connect;
    auto stream = open_stream(deadline);
    if (!stream) return std::move(stream).error();
    auto session = std::make_unique<ImapSession>(std::move(stream).value());
    session->set_deadline(deadline);
    // A BYE greeting fails the connect with the server's reason; after any other, LOGIN is
    // sent (capabilities are learnt after it).
    if (auto greeting = session->read_greeting(); !greeting)
        return detail::over("IMAP 서버 연결 실패", greeting.error());

    const std::string& user = config_.username;
    if (user.find_first_of("\r\n") != std::string::npos ||
        password.find_first_of("\r\n") != std::string::npos) {
        session->close();
        ImapError refused{ImapError::Kind::Validation, "user name or password holds CR or LF"};
        return MailError::message("로그인 실패: " + refused.debug());
    }
    auto login = session->run(imap::login(user, password), true);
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
    // An older session is dropped without LOGOUT. A session broken by a failed operation is
    // kept until then on purpose: has_session() stays true and logout reports the failure.
    session_ = std::move(session);
    server_ = std::move(facts);
    selected_.reset();
    VM_LOG_INFO(log::kImap, "IMAP 연결 성공: {}", debug_quote(config_.email));
    return {};
}

Result<void> ImapClient::logout() {
    std::unique_ptr<ImapSession> session = std::move(session_);
    server_ = {};
    selected_.reset();
    if (!session) return {};
    // A server that stopped answering (say, a half-open socket after suspend) must not hold up
    // a logout, which may run with the IMAP slot's lock held, for long.
    session->set_deadline(std::chrono::steady_clock::now() + imap::time_limits().logout);
    session->begin_operation();
    auto r = session->run(imap::logout());
    session->close();
    if (!r) return detail::over("로그아웃 실패", r.error());
    return {};
}

Result<ImapSession*> ImapClient::connected() const {
    if (!session_) return MailError::message(detail::kNotConnected);
    // Every operation starts here: its answers share one byte budget.
    session_->begin_operation();
    return session_.get();
}

Result<std::uint32_t> ImapClient::open_folder(const std::string& folder, bool current_count) {
    auto session = connected();
    if (!session) return std::move(session).error();
    ImapSession& s = *session.value();
    std::string mailbox = wire_name(folder);
    // A SELECT of a big folder makes the server read it again (a Maildir of 100,000 messages:
    // a fifth of a second); the folder that is open read-write serves as it is.
    if (selected_ && selected_->read_write && selected_->mailbox == mailbox) {
        if (!current_count) return selected_->exists;
        // Messages that another client added or removed are told at the next command.
        auto news = detail::follow(selected_, s.run(imap::noop()));
        if (!news) return detail::over("폴더 선택 실패", news.error());
        return selected_->exists;
    }
    // A SELECT closes the open folder, and one that fails leaves none open.
    selected_.reset();
    auto answer = s.run(imap::select(mailbox));
    if (!answer) return detail::over("폴더 선택 실패", answer.error());
    const std::uint32_t exists = imap::exists_of(answer.value().untagged);
    selected_ = detail::Selected{std::move(mailbox), exists, !imap::read_only_code(answer.value().text)};
    return exists;
}

std::string ImapClient::wire_name(const std::string& folder) const {
    // A listed name goes back in the form it was listed in (names with control characters
    // always map back this way).
    if (auto it = server_.listed.find(folder); it != server_.listed.end()) return it->second;
    // Any other name with control characters is left as it is, for the server to refuse:
    // encoded, it would reach the server as a valid name, and some servers echo the decoded
    // name, line breaks and all, in their refusal.
    if (ascii::has_control(folder)) return folder;
    return mailbox::encode_utf7(folder);
}

}  // namespace velmorind::mail
