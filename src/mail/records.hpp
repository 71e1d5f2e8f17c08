#pragma once
// Plain value records of the mail layer and their JSON forms.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorind::mail {

// A UTC point in time with nanosecond resolution. A leap second is held as the time of
// second 59 of that minute (plus the fraction) with `leap_second` set; it is written as :60.
struct DateTime {
    std::chrono::sys_time<std::chrono::nanoseconds> time{};
    bool leap_second = false;
    bool operator==(const DateTime&) const = default;
};

// RFC 3339 text in UTC ("2024-05-01T09:30:00.250Z").
std::string format_date_time(const DateTime& dt);

struct MailConfig {
    std::string email;
    std::string username;
    std::string imap_server;
    std::string smtp_server;
    std::uint16_t imap_port = 993;
    std::uint16_t smtp_port = 587;
    bool use_tls = true;
    bool operator==(const MailConfig&) const = default;
};

struct FolderInfo {
    std::string name;
    std::string path;
    std::uint32_t unread_count = 0;
    std::uint32_t total_count = 0;
    bool operator==(const FolderInfo&) const = default;
    void to_json(std::string& out) const;
};

struct MailHeader {
    std::uint32_t uid = 0;
    std::string subject;
    std::string from;
    std::optional<DateTime> date;
    bool is_read = false;
    bool is_starred = false;
    bool has_attachments = false;
    bool operator==(const MailHeader&) const = default;
    void to_json(std::string& out) const;
};

// Byte arrays written apart from a JSON text, for a carrier that moves bytes more cheaply
// than their text (the shell's bridge): the k-th one's place in the text holds {"\u0000":k}.
// No record writes that key otherwise (their keys are fixed names), so a placeholder cannot be
// mistaken for data.
using ByteArrays = std::vector<std::vector<std::uint8_t>>;

// The complete JSON text: `text` with each placeholder replaced by its array.
std::string join_byte_arrays(std::string_view text, const ByteArrays& arrays);

struct Attachment {
    std::string filename;
    std::string content_type;
    std::uint64_t size = 0;
    std::optional<std::vector<std::uint8_t>> data;
    bool operator==(const Attachment&) const = default;
    void to_json(std::string& out) const;
};

struct MailDetail {
    std::uint32_t uid = 0;
    std::optional<std::string> message_id;
    std::string subject;
    std::string from;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::optional<DateTime> date;
    std::optional<std::string> body_text;
    std::optional<std::string> body_html;
    std::vector<Attachment> attachments;
    bool is_read = false;
    bool is_starred = false;
    std::string folder;
    bool operator==(const MailDetail&) const = default;
    // The complete JSON text of the record. Throws std::runtime_error (the writer's error)
    // only if the JSON writer itself fails.
    std::string to_json() const;
    // The same text with every attachment's bytes moved out to the end of `apart` instead
    // (see ByteArrays); the record keeps no bytes.
    std::string to_json_taking_bytes(ByteArrays& apart);
};

// A list of records as a JSON array: "[" objects separated by "," "]".
std::string to_json(const std::vector<FolderInfo>& list);
std::string to_json(const std::vector<MailHeader>& list);

}  // namespace velmorind::mail
