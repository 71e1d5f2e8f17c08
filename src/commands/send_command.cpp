// send_mail: sends over SMTP on the blocking pool with a copy of the account's SMTP client,
// then stores the sent message in the Sent folder of the same session.
#include "commands/commands.hpp"
#include "commands/slots.hpp"
#include "log.hpp"

namespace velmorind::commands {

using mail::debug_list;

namespace {

// The session travels with the copy: the Sent copy goes only into that session's IMAP
// client, never into another account's.
SlotClient<mail::SmtpClient> copy_smtp_client(AppState& state) {
    return client_from<mail::SmtpClient>(state.smtp, "SMTP 클라이언트 없음",
                                         [](const std::optional<mail::SmtpClient>& slot) { return slot; });
}

mail::SendRequest send_request(SendArgs& args) {
    mail::SendRequest request;
    request.to = args.to;  // kept for the log line after the send
    request.cc = std::move(args.cc);
    request.subject = std::move(args.subject);
    request.body = std::move(args.body);
    request.is_html = args.is_html;
    return request;
}

// Stores the sent message in the Sent folder through the session's own client, in place and
// under the IMAP lock rather than lent: the session check and the store are one step, and the
// store is one short exchange (LIST, APPEND) whose silences the session's idle limit bounds.
// Gives why the copy was not stored, if it was not.
std::optional<mail::MailError> save_sent_copy(AppState& state, std::uint64_t generation,
                                              const std::string& message) {
    auto imap = state.imap.lock();
    if (imap.poisoned()) return mail::MailError::message(kPoisoned);
    if (!imap->client || imap->generation != generation)
        return mail::MailError::message("IMAP 클라이언트 없음");
    if (auto r = imap->client->save_to_sent(message); !r) return std::move(r).error();
    return std::nullopt;
}

}  // namespace

asio::awaitable<InvokeResponse> send_mail(Runtime& rt, AppState& state, SendArgs args) {
    VM_LOG_INFO(log::kCommands, "메일 발송 시도: {}", debug_list(args.to));
    SlotClient<mail::SmtpClient> smtp = copy_smtp_client(state);
    if (!smtp.client) co_return answer_error(smtp.error);

    auto job = [client = std::move(*smtp.client), request = send_request(args)] {
        return client.send(request);
    };
    smtp.client.reset();
    auto outcome = co_await rt.run_blocking("send_mail_job", job);
    if (!outcome.value) co_return thread_error(outcome);
    if (!outcome.value->ok()) {
        const auto& error = outcome.value->error();
        VM_LOG_ERROR(log::kCommands, "메일 발송 실패: {}", error.long_form());
        co_return answer_error(error.display());
    }
    VM_LOG_INFO(log::kCommands, "메일 발송 성공: {}", debug_list(args.to));

    // The message is out: whatever happens to the Sent copy, the answer is true, so that the
    // user does not send it twice.
    if (auto not_saved = save_sent_copy(state, smtp.generation, outcome.value->value()))
        VM_LOG_WARN(log::kCommands, "보낸편지함 저장 실패 (메일은 발송됨): {}", not_saved->long_form());
    co_return answer_true();
}

}  // namespace velmorind::commands
