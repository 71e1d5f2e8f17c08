#pragma once
// One IMAP session over TLS and the mail operations on it. Knows nothing of threads or UI:
// every call blocks until the server has answered.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/error.hpp"
#include "mail/imap/protocol.hpp"
#include "mail/records.hpp"

namespace velmorind::mail {

class ImapSession;  // the logged-in connection (imap_session.hpp)

namespace detail {
// What the server told of itself after login, and how its mailbox names map back.
struct ServerFacts {
    std::vector<std::string> capabilities;  // upper-case
    std::string prefix;     // personal namespace prefix as listed ("INBOX." on Cyrus)
    std::string delimiter;  // that namespace's hierarchy delimiter; empty when not told
    // Shown name -> listed bytes, for the names that encoding the shown name would not give
    // back (8-bit names, names that are not valid modified UTF-7). Renewed by every LIST.
    std::map<std::string, std::string> listed;
    bool offers(std::string_view capability) const;
};

// The folder the server holds open for the session, as far as this client knows it: the
// name as sent, its number of messages (kept from EXISTS and EXPUNGE), and whether it was
// opened read-write. Operations on that folder run without selecting it again.
struct Selected {
    std::string mailbox;
    std::uint32_t exists = 0;
    bool read_write = false;
};
}  // namespace detail

// Opens the byte stream a session runs over, all of it by `deadline`. The client's own is TLS
// to config.imap_server (imap_connection.hpp); tests give a scripted stream in memory.
using StreamOpener = std::function<imap::Outcome<std::unique_ptr<imap::ByteStream>>(
    const MailConfig& config, std::chrono::steady_clock::time_point deadline)>;

class ImapClient {
public:
    explicit ImapClient(MailConfig config);  // no session yet; connects over TLS
    ImapClient(MailConfig config, StreamOpener opener);
    ~ImapClient();                           // logs out first when a session is held
    ImapClient(ImapClient&&) noexcept;
    ImapClient& operator=(ImapClient&&) noexcept;  // the replaced client is logged out
    ImapClient(const ImapClient&) = delete;
    ImapClient& operator=(const ImapClient&) = delete;

    Result<void> connect(const std::string& password);
    Result<void> logout();

    Result<std::vector<FolderInfo>> list_folders();
    Result<void> ensure_default_folders();
    Result<std::vector<MailHeader>> get_mail_list(const std::string& folder, std::uint32_t start,
                                                  std::uint32_t count);
    Result<MailDetail> get_mail(const std::string& folder, std::uint32_t uid);
    // Opening a message: marks it read and fetches it in one exchange (the two commands go
    // out together); the result is get_mail's, whatever became of the mark.
    Result<MailDetail> open_mail(const std::string& folder, std::uint32_t uid);
    Result<void> mark_as_read(const std::string& folder, std::uint32_t uid);
    Result<void> move_mail(const std::string& folder, std::uint32_t uid,
                           const std::string& target_folder);
    Result<void> delete_mail(const std::string& folder, std::uint32_t uid);
    Result<std::vector<std::uint32_t>> search(const std::string& folder, const std::string& query);
    Result<void> save_to_sent(const std::string& message);

    const MailConfig& config() const noexcept { return config_; }
    // Stays true after an operation broke the session (I/O or protocol failure): the broken
    // session is kept on purpose, so later operations fail with its cause and logout says so.
    bool has_session() const noexcept { return session_ != nullptr; }

private:
    // The mailbox a folder name from the page stands for, as the server must be sent it.
    std::string wire_name(const std::string& folder) const;

    // The session every operation runs on, with a fresh byte budget for the operation, or the
    // "not connected" failure.
    Result<ImapSession*> connected() const;
    // The folder made the selected one for an operation that changes or reads it: its number
    // of messages, or the failure as every operation reports it (not connected, "폴더 선택
    // 실패"). SELECT only when another folder (or none, or this one read-only) is open; on the
    // open one `current_count` asks the server for news (NOOP) first.
    Result<std::uint32_t> open_folder(const std::string& folder, bool current_count = false);
    // The stream to the server, from `opener_` or else over TLS.
    Result<std::unique_ptr<imap::ByteStream>> open_stream(
        std::chrono::steady_clock::time_point deadline) const;

    MailConfig config_;
    StreamOpener opener_;  // empty: TLS
    std::unique_ptr<ImapSession> session_;
    detail::ServerFacts server_;
    std::optional<detail::Selected> selected_;
};

// Sort key of a folder name: inbox 0, sent 1, drafts 2, trash 3, spam 4, others 5.
std::uint8_t folder_priority(std::string_view name);

// One envelope address; each part as the server sent it (bytes), or absent.
struct EnvelopeAddress {
    std::optional<std::string> name;
    std::optional<std::string> mailbox;
    std::optional<std::string> host;
};
std::string format_address(const EnvelopeAddress& address);

}  // namespace velmorind::mail
