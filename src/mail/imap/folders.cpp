// The folder list with its counts, its order, and the default folders.
#include <algorithm>

#include "log.hpp"
#include "mail/imap/client.hpp"
#include "mail/imap/commands.hpp"
#include "mail/imap/shared_steps.hpp"
#include "mail/imap/mailbox_name.hpp"

namespace velmorind::mail {

std::uint8_t folder_priority(std::string_view name) {
    const std::string l = charset::full_lower(name);
    auto has = [&](std::string_view word) { return l.find(word) != std::string::npos; };
    if (l == "inbox") return 0;
    if (has("sent")) return 1;
    if (has("draft")) return 2;
    if (has("trash") || has("deleted")) return 3;
    if (has("spam") || has("junk")) return 4;
    return 5;
}

Result<std::vector<FolderInfo>> ImapClient::list_folders() {
    auto session = connected();
    if (!session) return std::move(session).error();
    ImapSession& s = *session.value();
    // The EXAMINEs below leave a folder open read-only, or none; news of the open folder in
    // these answers is not followed either way.
    selected_.reset();
    auto listed = detail::list_mailboxes(s, server_);
    if (!listed) return detail::over("폴더 목록 조회 실패", listed.error());

    // Raw names here; every later record and the result show the decoded names.
    std::vector<std::string> names;
    for (const auto& m : listed.value()) names.push_back(m.name);
    VM_LOG_INFO(log::kImap, "서버 폴더 목록 (원본): {}", detail::debug_list(names));

    // Every EXAMINE and its unread query are pipelined and answered in order, so the list
    // costs about one round trip per window of commands (ImapSession::run_pipelined). Names
    // that need a literal (8-bit) make it one exchange per command, as the literal waits for
    // the server.
    std::vector<const detail::Mailbox*> selectable;
    for (const auto& m : listed.value())
        if (m.selectable()) selectable.push_back(&m);
    bool plain = std::all_of(selectable.begin(), selectable.end(),
                             [](const detail::Mailbox* m) { return imap::quotable(m->name); });
    std::vector<imap::Outcome<ImapSession::Reply>> answers;
    if (plain) {
        std::vector<imap::Command> commands;
        for (const detail::Mailbox* m : selectable) {
            commands.push_back(imap::examine(m->name));
            // Pipelined even though it fails when its EXAMINE is refused (no folder is open
            // then): waiting for each EXAMINE would cost a round trip per folder.
            commands.push_back(imap::uid_search_unseen());
        }
        answers = s.run_pipelined(commands);
    }

    std::vector<FolderInfo> folders;
    std::size_t next = 0;
    for (const auto& m : listed.value()) {
        VM_LOG_DEBUG(log::kImap, "폴더 '{}' 속성: {}", debug_quote(m.shown), detail::debug_list(m.attributes));
        if (!m.selectable()) {
            VM_LOG_INFO(log::kImap, "폴더 '{}' 는 선택 불가 (NoSelect)", debug_quote(m.shown));
            continue;
        }
        FolderInfo info;
        info.name = m.shown;
        info.path = info.name;
        const std::size_t at = next++;
        if (plain && answers[2 * at] && answers[2 * at + 1]) {
            // A server may end the pair in either order, and untagged data go to the older
            // command in flight: the pair's data are read together.
            auto& opened = answers[2 * at].value().untagged;
            auto& searched = answers[2 * at + 1].value().untagged;
            for (auto& r : opened)
                if (r.name == "SEARCH") searched.push_back(std::move(r));
            for (const auto& r : searched)
                if (r.name == "EXISTS") opened.push_back(r);
        }
        imap::Outcome<std::uint32_t> examined =
            plain ? detail::exists_of(std::move(answers[2 * at])) : detail::select_folder(s, m.name, true);
        // A broken connection fails the list: counts of 0 would pass for real ones.
        if (!examined && examined.error().breaks_session())
            return detail::over("폴더 목록 조회 실패", examined.error());
        if (!examined) {
            // Refused by the server; the pipelined unread query after it fails too (no folder
            // is open).
            VM_LOG_WARN(log::kImap, "폴더 '{}' 선택 실패: {}", debug_quote(m.shown), examined.error().debug());
            folders.push_back(std::move(info));
            continue;
        }
        info.total_count = examined.value();
        // Unseen messages are counted with UID SEARCH UNSEEN in the examined folder; if that
        // search fails the folder keeps its entry with 0 unread.
        if (info.total_count > 0) {
            auto unseen = plain ? std::move(answers[2 * at + 1])
                                : s.run(imap::uid_search_unseen());
            if (!unseen && unseen.error().breaks_session())
                return detail::over("폴더 목록 조회 실패", unseen.error());
            if (unseen) {
                info.unread_count = static_cast<std::uint32_t>(
                    imap::search_numbers(unseen.value().untagged).size());
            } else {
                VM_LOG_WARN(log::kImap, "폴더 '{}' 읽지않음 수 조회 실패: {}", debug_quote(m.shown),
                            unseen.error().debug());
            }
        }
        VM_LOG_INFO(log::kImap, "폴더 '{}': 총 {} 메일, {} 읽지않음", debug_quote(m.shown), info.total_count,
                    info.unread_count);
        folders.push_back(std::move(info));
    }

    if (folders.size() > 1) {
        std::stable_sort(folders.begin(), folders.end(), [](const FolderInfo& a, const FolderInfo& b) {
            auto pa = folder_priority(a.name), pb = folder_priority(b.name);
            if (pa != pb) return pa < pb;
            return a.name < b.name;  // byte order (char_traits<char> compares unsigned)
        });
    }
    std::vector<std::string> sorted;
    for (const auto& f : folders) sorted.push_back(f.name);
    VM_LOG_INFO(log::kImap, "정렬된 폴더 목록: {}", detail::debug_list(sorted));
    return folders;
}

Result<void> ImapClient::ensure_default_folders() {
    auto session = connected();
    if (!session) return std::move(session).error();
    ImapSession& s = *session.value();
    selected_.reset();  // news of the open folder in these answers is not followed
    auto listed = detail::list_mailboxes(s, server_);
    if (!listed) return detail::over("폴더 목록 조회 실패", listed.error());
    // Names are matched as people read them, and without the personal prefix ("INBOX." on
    // Cyrus and Courier), so that "INBOX.Sent" is the Sent folder there.
    const std::string prefix = mailbox::shown_name(server_.prefix);
    std::vector<std::string> lowered;
    for (const auto& m : listed.value()) {
        std::string_view n = m.shown;
        if (!prefix.empty() && n.substr(0, prefix.size()) == prefix) n.remove_prefix(prefix.size());
        lowered.push_back(charset::full_lower(n));
    }

    struct Default {
        const char* name;
        const char* mark;  // the special-use mark that makes any folder this one
    };
    static const Default kDefaults[] = {
        {"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Trash", "\\Trash"}, {"Spam", "\\Junk"}};
    for (const Default& d : kDefaults) {
        const std::string want = charset::full_lower(d.name);
        bool exists;
        if (want == "sent") {
            // The folder the Sent copy would go to, by the copy's own rule: the two never
            // disagree (Presentations or Sentry is no Sent folder).
            exists = detail::sent_folder(listed.value(), server_.prefix) != nullptr;
        } else {
            exists = std::any_of(listed.value().begin(), listed.value().end(),
                                 [&](const detail::Mailbox& m) { return m.has(d.mark); }) ||
                     std::any_of(lowered.begin(), lowered.end(), [&](const std::string& l) {
                         return l.find(want) != std::string::npos;
                     });
        }
        if (exists) continue;
        // Created where the server keeps the user's folders.
        const std::string name = prefix + d.name;
        VM_LOG_INFO(log::kImap, "기본 폴더 '{}' 가 없어서 생성합니다", name);
        auto created = s.run(imap::create(server_.prefix + d.name));
        if (!created) {
            VM_LOG_WARN(log::kImap, "폴더 '{}' 생성 실패: {}", name, created.error().debug());
            continue;
        }
        VM_LOG_INFO(log::kImap, "폴더 '{}' 생성 완료", name);
    }
    return {};
}

}  // namespace velmorind::mail
