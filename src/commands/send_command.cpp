// send_mail: sends over SMTP on the blocking pool with a copy of the account's SMTP client,
// then stores the sent message in the Sent folder of the same session.
#include "commands/commands.hpp"
#include "log.hpp"

namespace velmorind::commands {

using mail::debug_list;

asio::awaitable<InvokeResponse> send_mail(Runtime& rt, AppState& state, ArgReader& args) {
    auto to = args.text_list("to");
    if (!to) co_return answer_error(args.rejection());
    auto cc = args.text_list("cc");
    if (!cc) co_return answer_error(args.rejection());
    auto subject = args.text("subject");
    if (!subject) co_return answer_error(args.rejection());
    auto body = args.text("body");
    if (!body) co_return answer_error(args.rejection());
    auto is_html = args.boolean("isHtml");
    if (!is_html) co_return answer_error(args.rejection());

    VM_LOG_INFO(log::kCommands, "메일 발송 시도: {}", debug_list(*to));

    // The session the SMTP client was stored for, copied with it: the Sent copy goes only into
    // that session's IMAP client, never into another account's.
    std::optional<mail::SmtpClient> smtp;
    std::uint64_t generation = 0;
    {
        auto slot = state.smtp.lock();
        if (slot.poisoned()) co_return answer_error(kPoisoned);
        if (!slot->client) co_return answer_error("SMTP 클라이언트 없음");
        smtp = slot->client;
        generation = slot->generation;
    }

    mail::SendRequest request;
    request.to = *to;
    request.cc = std::move(*cc);
    request.subject = std::move(*subject);
    request.body = std::move(*body);
    request.is_html = *is_html;

    auto job = [client = std::move(*smtp), request = std::move(request)] {
        return client.send(request);
    };
    auto outcome = co_await rt.run_blocking("send_mail_job", job);
    smtp.reset();
    if (!outcome.value) co_return answer_error("스레드 오류: " + outcome.failure);
    if (!outcome.value->ok()) {
        const auto& error = outcome.value->error();
        VM_LOG_ERROR(log::kCommands, "메일 발송 실패: {}", error.long_form());
        co_return answer_error(error.display());
    }
    VM_LOG_INFO(log::kCommands, "메일 발송 성공: {}", debug_list(*to));

    // The message is out: whatever happens to the Sent copy, the answer is true, so that the
    // user does not send it twice.
    std::optional<mail::MailError> not_saved;
    {
        auto imap = state.imap.lock();
        if (imap.poisoned()) {
            not_saved = mail::MailError::message(kPoisoned);
        } else if (!imap->client || imap->generation != generation) {
            not_saved = mail::MailError::message("IMAP 클라이언트 없음");
        } else if (auto r = imap->client->save_to_sent(outcome.value->value()); !r) {
            not_saved = std::move(r).error();
        }
    }
    if (not_saved)
        VM_LOG_WARN(log::kCommands, "보낸편지함 저장 실패 (메일은 발송됨): {}", not_saved->long_form());
    co_return answer_true();
}

}  // namespace velmorind::commands
