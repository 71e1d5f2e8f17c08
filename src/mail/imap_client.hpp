#pragma once
// One IMAP session over TLS and the mail operations on it. Knows nothing of threads or UI:
// every call blocks until the server has answered.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/error.hpp"
#include "mail/records.hpp"

namespace velmorind::mail {

class ImapSession;  // the logged-in connection (imap_session.hpp)

class ImapClient {
public:
    explicit ImapClient(MailConfig config);  // no session yet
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
    Result<void> mark_as_read(const std::string& folder, std::uint32_t uid);
    Result<void> move_mail(const std::string& folder, std::uint32_t uid,
                           const std::string& target_folder);
    Result<void> delete_mail(const std::string& folder, std::uint32_t uid);
    Result<std::vector<std::uint32_t>> search(const std::string& folder, const std::string& query);
    Result<void> save_to_sent(const std::string& message);

    const MailConfig& config() const noexcept { return config_; }
    bool has_session() const noexcept { return session_ != nullptr; }

private:
    MailConfig config_;
    std::unique_ptr<ImapSession> session_;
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

// Header decoding (RFC 2047 encoded words; UTF-8, EUC-KR, Latin-1). Never fails.
std::string decode_mime_header(std::string_view raw);
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label);

// The date of a Date header, in UTC, or nothing.
std::optional<DateTime> parse_date(std::string_view text);

}  // namespace velmorind::mail
