// Changes to messages (read flag, move, delete), search, and the copy into the Sent folder.
#include "log.hpp"
#include "mail/imap_client.hpp"
#include "mail/imap_ops.hpp"
#include "mail/mailbox_name.hpp"

namespace velmorind::mail {

using detail::kNotConnected;

namespace {

bool has_8bit(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

}  // namespace

Result<void> ImapClient::mark_as_read(const std::string& folder, std::uint32_t uid) {
    if (!session_) return MailError::message(kNotConnected);
    auto selected = detail::select_folder(*session_, wire_name(folder));
    if (!selected) return detail::over("폴더 선택 실패", selected.error());
    auto stored = session_->run({imap::atom("UID STORE"), imap::atom(std::to_string(uid)),
                                 imap::atom("+FLAGS (\\Seen)")});
    if (!stored) return detail::over("읽음 표시 실패", stored.error());
    return {};
}

Result<void> ImapClient::move_mail(const std::string& folder, std::uint32_t uid,
                                   const std::string& target_folder) {
    if (!session_) return MailError::message(kNotConnected);
    auto selected = detail::select_folder(*session_, wire_name(folder));
    if (!selected) return detail::over("폴더 선택 실패", selected.error());
    auto moved = session_->run(
        {imap::atom("UID MOVE"), imap::atom(std::to_string(uid)), imap::str(wire_name(target_folder))});
    if (!moved) return detail::over("메일 이동 실패", moved.error());
    return {};
}

Result<void> ImapClient::delete_mail(const std::string& folder, std::uint32_t uid) {
    if (!session_) return MailError::message(kNotConnected);
    auto selected = detail::select_folder(*session_, wire_name(folder));
    if (!selected) return detail::over("폴더 선택 실패", selected.error());
    auto stored = session_->run({imap::atom("UID STORE"), imap::atom(std::to_string(uid)),
                                 imap::atom("+FLAGS (\\Deleted)")});
    if (!stored) return detail::over("삭제 표시 실패", stored.error());
    auto expunged = session_->run({imap::atom("EXPUNGE")});
    if (!expunged) return detail::over("삭제 적용 실패", expunged.error());
    return {};
}

Result<std::vector<std::uint32_t>> ImapClient::search(const std::string& folder,
                                                      const std::string& query) {
    if (!session_) return MailError::message(kNotConnected);
    auto selected = detail::select_folder(*session_, wire_name(folder));
    if (!selected) return detail::over("폴더 선택 실패", selected.error());
    std::vector<imap::Arg> args{imap::atom("UID SEARCH")};
    // Non-ASCII text needs its charset named, or the server may not match it.
    if (has_8bit(query)) args.push_back(imap::atom("CHARSET UTF-8"));
    args.push_back(imap::atom("OR SUBJECT"));
    args.push_back(imap::str(query));
    args.push_back(imap::atom("FROM"));
    args.push_back(imap::str(query));
    auto found = session_->run(args);
    if (!found) return detail::over("검색 실패", found.error());
    return detail::search_results(found.value());
}

Result<void> ImapClient::save_to_sent(const std::string& message) {
    if (!session_) return MailError::message(kNotConnected);
    auto listed = detail::list_mailboxes(*session_, server_);
    if (!listed) return detail::over("폴더 목록 조회 실패", listed.error());
    // With nothing that looks like it, the Sent folder that connect created (or would have).
    std::string folder = server_.prefix + "Sent";
    std::string shown = mailbox::shown_name(folder);
    if (const detail::Mailbox* m = detail::sent_folder(listed.value())) {
        folder = m->name;
        shown = m->shown;
    }
    // The name goes out as listed; in texts (which end up in log records) it is shown decoded
    // and in diagnostic form, so whatever it holds it cannot break a record or reach the terminal.
    shown = debug_quote(shown);
    VM_LOG_INFO(log::kImap, "보낸편지함에 메일 저장: {}", shown);
    auto appended = session_->run(
        {imap::atom("APPEND"), imap::str(folder), imap::atom("()"), imap::literal(message)});
    if (!appended) return detail::over("보낸편지함 '" + shown + "' 에 저장 실패", appended.error());
    VM_LOG_INFO(log::kImap, "보낸편지함에 메일 저장 완료");
    return {};
}

}  // namespace velmorind::mail
