#pragma once
// Builds one message and submits it over SMTP; holds no connection between calls.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/error.hpp"
#include "mail/records.hpp"

namespace velmorind::mail {

struct OutgoingAttachment {
    std::string filename;
    std::string content_type;
    std::vector<std::uint8_t> data;
};

struct SendRequest {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string subject;
    std::string body;
    std::vector<OutgoingAttachment> attachments;
    bool is_html = false;
};

class SmtpClient {
public:
    SmtpClient(MailConfig config, std::optional<std::string> password)
        : config(std::move(config)), password(std::move(password)) {}

    // The complete message as submitted (CRLF line ends), or the failure.
    Result<std::string> send(const SendRequest& request) const;

    MailConfig config;
    std::optional<std::string> password;
    // Connect and server-response time-out; tests shorten it, the product keeps 30 s.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

}  // namespace velmorind::mail
