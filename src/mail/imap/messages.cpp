// The message list of a folder (envelopes) and the fetch of one whole message.
#include <algorithm>

#include "log.hpp"
#include "mail/imap/client.hpp"
#include "mail/mime/date.hpp"
#include "mail/mime/encoded_words.hpp"
#include "mail/imap/commands.hpp"
#include "mail/mime/message.hpp"
#include "mail/imap/shared_steps.hpp"
#include "mail/imap/session.hpp"

namespace velmorind::mail {

using imap::Value;

namespace {

using imap::Envelope;

std::optional<DateTime> date_of(const Envelope& env) {
    if (!env.date) return std::nullopt;
    return parse_date(detail::utf8_lossy(*env.date));
}

// "Name <mailbox@host>" when the name is not empty, else "mailbox@host".
std::string list_form(const EnvelopeAddress& a) {
    std::string name = a.name ? decode_mime_header(*a.name) : std::string();
    std::string address = format_address(a);
    if (name.empty()) return address;
    return name + " <" + address + ">";
}

// The MailDetail of a UID FETCH answer, or the failure as get_mail reports it.
Result<MailDetail> mail_detail(const std::string& folder, std::uint32_t uid,
                               imap::Outcome<ImapSession::Reply> fetched) {
    if (!fetched) return detail::over("메일 본문 조회 실패", fetched.error());

    // The answer for this UID that carries the body; other FETCH responses (flag updates of
    // other messages) do not count.
    bool found = false;
    std::optional<imap::FetchItems> with_body;
    for (auto& resp : fetched.value().untagged) {
        auto items = imap::fetch_items(resp);
        if (!items || items->uid != uid) continue;
        found = true;
        if (items->body) {
            with_body = std::move(items);
            break;
        }
    }
    if (!found) return MailError::message("메일을 찾을 수 없음");
    if (!with_body) return MailError::message("메일 본문 없음");

    MailDetail detail;
    detail.uid = uid;
    detail.folder = folder;
    detail.is_read = with_body->seen;
    if (const auto& env = with_body->envelope) {
        detail.subject = env->subject ? decode_mime_header(*env->subject) : std::string();
        detail.from = env->from ? format_address(*env->from) : std::string();
        detail.date = date_of(*env);
    }
    // Hand the body over to the parser and let go of our copy.
    std::string bytes = std::move(with_body->body->text);
    fetched.value().untagged.clear();
    auto parsed = parse_message(std::move(bytes));
    if (!parsed) return MailError::message("메일 파싱 실패");
    detail.message_id = std::move(parsed->message_id);
    detail.body_text = std::move(parsed->body_text);
    detail.body_html = std::move(parsed->body_html);
    detail.attachments = std::move(parsed->attachments);
    return detail;
}

}  // namespace

std::string format_address(const EnvelopeAddress& address) {
    std::string out = address.mailbox ? detail::utf8_lossy(*address.mailbox) : std::string();
    out += '@';
    if (address.host) out += detail::utf8_lossy(*address.host);
    return out;
}

Result<std::vector<MailHeader>> ImapClient::get_mail_list(const std::string& folder,
                                                          std::uint32_t start,
                                                          std::uint32_t count) {
    auto selected = open_folder(folder, true);
    if (!selected) return std::move(selected).error();
    const std::uint32_t total = selected.value();
    if (total == 0) {
        VM_LOG_INFO(log::kImap, "폴더 '{}' 에 메일이 없습니다", debug_quote(folder));
        return std::vector<MailHeader>{};
    }
    VM_LOG_INFO(log::kImap, "폴더 '{}' 에 총 {} 개의 메일이 있습니다", debug_quote(folder), total);

    // Unsigned 32-bit throughout: start + count - 1 wraps on purpose.
    std::uint32_t first, last;
    if (start == 0) {
        last = total;
        first = count < total ? total - count + 1 : 1;
    } else {
        first = std::min(start, total);
        last = std::min(static_cast<std::uint32_t>(start + count - 1u), total);
    }
    if (first > last || first > total) {
        VM_LOG_INFO(log::kImap, "요청한 범위에 메일이 없습니다 (start: {}, end: {}, total: {})", first,
                    last, total);
        return std::vector<MailHeader>{};
    }
    const std::string set = std::to_string(first) + ":" + std::to_string(last);
    VM_LOG_INFO(log::kImap, "메일 헤더 조회 범위: {}", set);

    auto fetched = detail::follow(selected_, session_->run(imap::fetch_headers(first, last)));
    if (!fetched) return detail::over("메일 헤더 조회 실패 (범위: " + set + ")", fetched.error());

    std::vector<MailHeader> headers;
    for (auto& resp : fetched.value().untagged) {
        auto items = imap::fetch_items(resp);
        if (!items || !items->envelope) continue;
        if (!items->uid) {
            // A protocol error of this one item: the others are still good.
            VM_LOG_WARN(log::kImap, "UID 없는 FETCH 응답 무시 (메시지 번호 {})", resp.number.value_or(0));
            continue;
        }
        const Envelope& env = *items->envelope;
        MailHeader h;
        h.uid = *items->uid;
        h.subject = env.subject ? decode_mime_header(*env.subject) : std::string();
        h.from = env.from ? list_form(*env.from) : std::string();
        h.date = date_of(env);
        h.is_read = items->seen;
        headers.push_back(std::move(h));
    }
    std::reverse(headers.begin(), headers.end());
    return headers;
}

Result<MailDetail> ImapClient::get_mail(const std::string& folder, std::uint32_t uid) {
    if (auto opened = open_folder(folder); !opened) return std::move(opened).error();
    return mail_detail(folder, uid, detail::follow(selected_, session_->run(imap::uid_fetch_message(uid))));
}

Result<MailDetail> ImapClient::open_mail(const std::string& folder, std::uint32_t uid) {
    if (auto opened = open_folder(folder); !opened) return std::move(opened).error();
    // The mark goes first, so the message is read on the server even when the fetch fails;
    // the fetch does not wait for the mark's answer, and the mark's failure is not reported.
    std::vector<imap::Response> unclaimed;
    auto answers = session_->run_pipelined({imap::uid_store_add_flag(uid, "\\Seen"),
                                            imap::uid_fetch_message(uid)},
                                           &unclaimed);
    auto marked = detail::follow(selected_, std::move(answers[0]));
    auto fetched = detail::follow(selected_, std::move(answers[1]));
    // A server may run the two at once (Dovecot does), so the message can come within the
    // mark's answer, whether the mark succeeded or not, and the two may end in either order.
    if (fetched) {
        auto& into = fetched.value().untagged;
        auto& from = marked ? marked.value().untagged : unclaimed;
        into.insert(into.begin(), std::make_move_iterator(from.begin()),
                    std::make_move_iterator(from.end()));
    }
    // Nothing is fetched again: every answer of the two is kept, so a message that did not
    // come is not there, and a big one is read (and charged to the operation) once.
    return mail_detail(folder, uid, std::move(fetched));
}

}  // namespace velmorind::mail
