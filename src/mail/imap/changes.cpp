// Changes to messages (read flag, move, delete), search, and the copy into the Sent folder.
#include "log.hpp"
#include "mail/imap/client.hpp"
#include "mail/imap/commands.hpp"
#include "mail/imap/shared_steps.hpp"
#include "mail/imap/mailbox_name.hpp"

namespace velmorind::mail {

Result<void> ImapClient::mark_as_read(const std::string& folder, std::uint32_t uid) {
    if (auto opened = open_folder(folder); !opened) return std::move(opened).error();
    auto stored = detail::follow(selected_, session_->run(imap::uid_store_add_flag(uid, "\\Seen")));
    if (!stored) return detail::over("읽음 표시 실패", stored.error());
    return {};
}

Result<void> ImapClient::move_mail(const std::string& folder, std::uint32_t uid,
                                   const std::string& target_folder) {
    if (auto opened = open_folder(folder); !opened) return std::move(opened).error();
    // UID MOVE only, with no COPY + STORE + EXPUNGE fallback: on a server without MOVE the
    // move fails as a whole rather than leaving a copy behind or expunging other messages.
    auto moved = detail::follow(selected_, session_->run(imap::uid_move(uid, wire_name(target_folder))));
    if (!moved) return detail::over("메일 이동 실패", moved.error());
    return {};
}

Result<void> ImapClient::delete_mail(const std::string& folder, std::uint32_t uid) {
    if (auto opened = open_folder(folder); !opened) return std::move(opened).error();
    auto stored = detail::follow(selected_, session_->run(imap::uid_store_add_flag(uid, "\\Deleted")));
    if (!stored) return detail::over("삭제 표시 실패", stored.error());
    // A plain EXPUNGE on purpose (UID EXPUNGE needs UIDPLUS): it also removes every other
    // message already marked \Deleted in the folder, by this client or another.
    auto expunged = detail::follow(selected_, session_->run(imap::expunge()));
    if (!expunged) return detail::over("삭제 적용 실패", expunged.error());
    return {};
}

Result<std::vector<std::uint32_t>> ImapClient::search(const std::string& folder,
                                                      const std::string& query) {
    if (auto opened = open_folder(folder); !opened) return std::move(opened).error();
    auto found = detail::follow(selected_, session_->run(imap::uid_search_subject_or_from(query)));
    if (!found) return detail::over("검색 실패", found.error());
    return imap::search_numbers(found.value().untagged);
}

Result<void> ImapClient::save_to_sent(const std::string& message) {
    auto session = connected();
    if (!session) return std::move(session).error();
    // The APPEND (to the open folder, maybe) and the LIST may bring news of the open folder,
    // not followed here: the next operation selects again.
    selected_.reset();
    auto listed = detail::list_mailboxes(*session.value(), server_);
    if (!listed) return detail::over("폴더 목록 조회 실패", listed.error());
    // With nothing that looks like it, the Sent folder that connect created (or would have).
    std::string folder = server_.prefix + "Sent";
    std::string shown = mailbox::shown_name(folder);
    if (const detail::Mailbox* m = detail::sent_folder(listed.value(), server_.prefix)) {
        folder = m->name;
        shown = m->shown;
    }
    // The name goes out as listed; in texts (which end up in log records) it is shown decoded
    // and in diagnostic form, so whatever it holds it cannot break a record or reach the terminal.
    shown = debug_quote(shown);
    VM_LOG_INFO(log::kImap, "보낸편지함에 메일 저장: {}", shown);
    auto appended = session.value()->run(imap::append(folder, message));
    if (!appended) return detail::over("보낸편지함 '" + shown + "' 에 저장 실패", appended.error());
    VM_LOG_INFO(log::kImap, "보낸편지함에 메일 저장 완료");
    return {};
}

}  // namespace velmorind::mail
