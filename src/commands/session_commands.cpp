// connect, disconnect, logout: open and close the account's connection.
#include <variant>

#include "commands/commands.hpp"
#include "log.hpp"

namespace velmorind::commands {

using mail::ImapClient;
using mail::MailConfig;
using mail::SmtpClient;

namespace {

// The address to log in with: the user name as typed when it holds an at sign, else
// user name + "@" + domain. Nothing is trimmed or checked.
std::string account_address(const std::string& username, const std::string& server) {
    if (username.find('@') != std::string::npos) return username;
    return username + "@" + server;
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
    if (auto r = client.ensure_default_folders(); !r)
        VM_LOG_WARN(log::kCommands, "기본 폴더 생성 중 오류: {}", r.error().long_form());
    return client;
}

}  // namespace

asio::awaitable<InvokeResponse> connect(Runtime& rt, AppState& state, ArgReader& args) {
    auto server = args.text("server");
    if (!server) co_return answer_error(args.rejection());
    auto username = args.text("username");
    if (!username) co_return answer_error(args.rejection());
    auto password = args.text("password");
    if (!password) co_return answer_error(args.rejection());

    // Texts the user typed go into records in diagnostic form: no line break or escape
    // sequence of theirs can forge a record or reach the terminal.
    VM_LOG_INFO(log::kCommands, "연결 시도: {}", mail::debug_quote(*username + "@" + *server));
    const std::string address = account_address(*username, *server);
    MailConfig config;
    config.email = address;
    config.username = address;
    config.imap_server = "mail." + *server;
    config.smtp_server = "mail." + *server;
    config.imap_port = 993;
    config.smtp_port = 587;
    config.use_tls = true;
    VM_LOG_INFO(log::kCommands, "IMAP 서버: {}:{}", mail::debug_quote(config.imap_server),
                config.imap_port);

    auto job = [config, password = *password] { return connect_job(config, password); };
    auto outcome = co_await rt.run_blocking("connect_job", job);
    if (!outcome.value) co_return answer_error("스레드 오류: " + outcome.failure);
    if (auto* text = std::get_if<std::string>(&*outcome.value)) co_return answer_error(*text);

    std::optional<ImapClient> client(std::move(std::get<ImapClient>(*outcome.value)));
    outcome.value.reset();
    std::optional<SmtpClient> smtp(std::in_place, config, *password);

    bool poisoned = false;
    std::uint64_t generation = 0;
    {
        auto imap = state.imap.lock();
        poisoned = imap.poisoned();
        if (!poisoned) {
            imap->client.reset();  // a replaced client logs out here, with the lock held
            imap->client = std::move(client);
            generation = ++imap->generation;
        }
    }
    if (poisoned) {
        smtp.reset();
        client.reset();  // logs the new client out again
        co_return answer_error(kPoisoned);
    }
    client.reset();
    {
        auto slot = state.smtp.lock();
        poisoned = slot.poisoned();
        if (!poisoned) {
            slot->client = std::move(smtp);
            slot->generation = generation;
        }
    }
    if (poisoned) co_return answer_error(kPoisoned);
    {
        auto slot = state.mail_config.lock();
        poisoned = slot.poisoned();
        if (!poisoned) *slot = std::move(config);
    }
    if (poisoned) co_return answer_error(kPoisoned);
    state.set_status(ConnectionStatus::connected());
    VM_LOG_INFO(log::kCommands, "연결 완료");
    co_return answer_true();
}

asio::awaitable<InvokeResponse> disconnect(Runtime&, AppState& state, ArgReader&) {
    std::optional<mail::MailError> failure;
    {
        auto imap = state.imap.lock();
        if (imap.poisoned()) co_return answer_error(kPoisoned);
        std::optional<ImapClient> client = std::move(imap->client);
        imap->client.reset();
        ++imap->generation;  // a client lent out now will not come back into the slot
        if (client) {
            // LOGOUT on this task, with the lock held.
            if (auto r = client->logout(); !r) failure = std::move(r).error();
            client.reset();
        }
    }
    if (failure) co_return answer_error(failure->display());
    state.set_status(ConnectionStatus::disconnected());
    co_return answer_true();
}

asio::awaitable<InvokeResponse> logout(Runtime&, AppState& state, ArgReader&) {
    VM_LOG_INFO(log::kCommands, "로그아웃 시작");
    {
        auto imap = state.imap.lock();
        if (imap.poisoned()) co_return answer_error(kPoisoned);
        std::optional<ImapClient> client = std::move(imap->client);
        imap->client.reset();
        ++imap->generation;
        if (client) {
            (void)client->logout();  // its outcome does not matter: the session ends either way
            client.reset();
        }
    }
    {
        auto slot = state.smtp.lock();
        if (slot.poisoned()) co_return answer_error(kPoisoned);
        slot->client.reset();
    }
    {
        auto slot = state.mail_config.lock();
        if (slot.poisoned()) co_return answer_error(kPoisoned);
        slot->reset();
    }
    state.set_status(ConnectionStatus::disconnected());
    VM_LOG_INFO(log::kCommands, "로그아웃 완료");
    co_return answer_true();
}

}  // namespace velmorind::commands
