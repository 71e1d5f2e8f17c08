// connect, disconnect, logout: open and close the account's connection.
#include <variant>

#include "commands/commands.hpp"
#include "commands/slots.hpp"
#include "log.hpp"

namespace velmorind::commands {

using mail::ImapClient;
using mail::MailConfig;
using mail::SmtpClient;

namespace {

// The address to log in with: the user name as typed when it holds an at sign, else
// user name + "@" + domain. Nothing is trimmed or checked: the server is the judge of it.
std::string account_address(const std::string& username, const std::string& server) {
    if (username.find('@') != std::string::npos) return username;
    return username + "@" + server;
}

// The account's settings: both servers are "mail." + the domain as typed.
MailConfig account_config(const ConnectArgs& args) {
    const std::string address = account_address(args.username, args.server);
    MailConfig config;
    config.email = address;
    config.username = address;
    config.imap_server = "mail." + args.server;
    config.smtp_server = "mail." + args.server;
    config.imap_port = 993;
    config.smtp_port = 587;
    config.use_tls = true;
    return config;
}

// Logs in on the blocking pool. Gives the connected client or the error's display text.
std::variant<ImapClient, std::string> connect_job(const MailConfig& config,
                                                  const std::string& password) {
    VM_LOG_INFO(log::kCommands, "IMAP 연결 스레드 시작");
    ImapClient client(config);
    if (auto r = client.connect(password); !r) {
        VM_LOG_ERROR(log::kCommands, "IMAP 연결 실패: {}", r.error().long_form());
        return r.error().display();
    }
    VM_LOG_INFO(log::kCommands, "IMAP 연결 성공");
    // A missing default folder is not worth failing the login for: the log says why.
    if (auto r = client.ensure_default_folders(); !r)
        VM_LOG_WARN(log::kCommands, "기본 폴더 생성 중 오류: {}", r.error().long_form());
    return client;
}

// Stores the new IMAP client, replacing (and logging out, with the lock held) any client of the
// session before. Gives the new session's generation, or nothing when the slot is poisoned.
std::optional<std::uint64_t> store_imap(AppState& state, std::optional<ImapClient>& client) {
    std::uint64_t generation = 0;
    const bool stored = in_slot(state.imap, [&](ImapSlot& slot) {
        slot.client.reset();
        slot.client = std::move(client);
        generation = ++slot.generation;
    });
    if (!stored) return std::nullopt;
    return generation;
}

// The SMTP client and the settings go in after the IMAP client, one slot at a time; the SMTP
// slot carries the IMAP generation, so a send made half-way stores its Sent copy only there.
bool store_smtp_and_config(AppState& state, std::optional<SmtpClient>& smtp,
                           std::uint64_t generation, MailConfig& config) {
    return in_slot(state.smtp,
                   [&](SmtpSlot& slot) {
                       slot.client = std::move(smtp);
                       slot.generation = generation;
                   }) &&
           in_slot(state.mail_config,
                   [&](std::optional<MailConfig>& slot) { slot = std::move(config); });
}

}  // namespace

SessionEnd end_imap_session(AppState& state) {
    SessionEnd end;
    end.poisoned = !in_slot(state.imap, [&](ImapSlot& slot) {
        std::optional<ImapClient> client = std::move(slot.client);
        slot.client.reset();
        ++slot.generation;
        if (client) {
            if (auto r = client->logout(); !r) end.logout_failure = std::move(r).error();
            client.reset();
        }
    });
    return end;
}

asio::awaitable<InvokeResponse> connect(Runtime& rt, AppState& state, ConnectArgs args) {
    // Texts the user typed go into records in diagnostic form: no line break or escape
    // sequence of theirs can forge a record or reach the terminal.
    VM_LOG_INFO(log::kCommands, "연결 시도: {}", mail::debug_quote(args.username + "@" + args.server));
    MailConfig config = account_config(args);
    VM_LOG_INFO(log::kCommands, "IMAP 서버: {}:{}", mail::debug_quote(config.imap_server),
                config.imap_port);

    auto job = [config, password = args.password] { return connect_job(config, password); };
    auto outcome = co_await rt.run_blocking("connect_job", job);
    if (!outcome.value) co_return thread_error(outcome);
    if (auto* text = std::get_if<std::string>(&*outcome.value)) co_return answer_error(*text);

    std::optional<ImapClient> client(std::move(std::get<ImapClient>(*outcome.value)));
    outcome.value.reset();
    std::optional<SmtpClient> smtp(std::in_place, config, args.password);

    const auto generation = store_imap(state, client);
    if (!generation) {
        smtp.reset();
        client.reset();  // logs the new client out again
        co_return answer_error(kPoisoned);
    }
    client.reset();
    if (!store_smtp_and_config(state, smtp, *generation, config)) co_return answer_error(kPoisoned);
    state.set_status(ConnectionStatus::connected());
    VM_LOG_INFO(log::kCommands, "연결 완료");
    co_return answer_true();
}

// Leaves the SMTP client and the settings in place, unlike logout.
asio::awaitable<InvokeResponse> disconnect(Runtime&, AppState& state, NoArgs) {
    SessionEnd end = end_imap_session(state);
    if (end.poisoned) co_return answer_error(kPoisoned);
    if (end.logout_failure) co_return answer_error(end.logout_failure->display());
    state.set_status(ConnectionStatus::disconnected());
    co_return answer_true();
}

asio::awaitable<InvokeResponse> logout(Runtime&, AppState& state, NoArgs) {
    VM_LOG_INFO(log::kCommands, "로그아웃 시작");
    // LOGOUT's outcome does not matter here: the session ends either way.
    if (end_imap_session(state).poisoned) co_return answer_error(kPoisoned);
    if (!in_slot(state.smtp, [](SmtpSlot& slot) { slot.client.reset(); }))
        co_return answer_error(kPoisoned);
    if (!in_slot(state.mail_config, [](std::optional<MailConfig>& slot) { slot.reset(); }))
        co_return answer_error(kPoisoned);
    state.set_status(ConnectionStatus::disconnected());
    VM_LOG_INFO(log::kCommands, "로그아웃 완료");
    co_return answer_true();
}

}  // namespace velmorind::commands
