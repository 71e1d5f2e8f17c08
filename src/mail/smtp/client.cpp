#include "mail/smtp/client.hpp"
#include "mail/debug_text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "log.hpp"
#include "mail/smtp/message.hpp"

namespace velmorind::mail {
namespace {

constexpr std::uint16_t kImplicitTlsPort = 465;

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;


// The name the client greets the server with. The first EHLO goes out before STARTTLS, in
// the clear, so it must not tell who is sending from which machine: the sending account's own
// domain (or its address literal), never this computer's host name. The EHLO name travels as
// the smtp URL's path, so only characters that need no escaping there are kept.
std::string greeting_name(std::string_view sender_address) {
    constexpr std::string_view kFallback = "[127.0.0.1]";
    const auto at = sender_address.rfind('@');
    if (at == std::string_view::npos) return std::string(kFallback);
    std::string_view domain = sender_address.substr(at + 1);
    const bool literal = domain.size() > 2 && domain.front() == '[' && domain.back() == ']';
    const std::string_view inner = literal ? domain.substr(1, domain.size() - 2) : domain;
    if (inner.empty()) return std::string(kFallback);
    for (unsigned char c : inner) {
        const bool ok = std::isalnum(c) || c == '-' || c == '.' || (literal && c == ':');
        if (!ok) return std::string(kFallback);
    }
    return std::string(domain);
}

// What the transfer callbacks share.
struct Transfer {
    std::string_view message;
    std::size_t sent = 0;
    bool authenticated = false;  // the server accepted our AUTH (reply 235)
    bool refused_unauthenticated = false;
};

std::size_t read_message(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Data only follows a successful login: a server that offered no PLAIN or LOGIN (and so
    // was never asked to authenticate) does not get the message.
    if (!t->authenticated) {
        t->refused_unauthenticated = true;
        return CURL_READFUNC_ABORT;
    }
    const std::size_t n = std::min(size * count, t->message.size() - t->sent);
    std::memcpy(buffer, t->message.data() + t->sent, n);
    t->sent += n;
    return n;
}

// Watches the server's replies for the end of a successful authentication. Nothing is
// printed: the outgoing side carries the credentials.
int watch_replies(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    if (type == CURLINFO_HEADER_IN && size >= 3 && std::memcmp(data, "235", 3) == 0)
        static_cast<Transfer*>(user)->authenticated = true;
    return 0;
}

MailError send_failure(std::string cause) {
    return MailError::context("메일 발송 실패", std::move(cause));
}

namespace msg = smtp_message;

// The message's parts, with the blind copies kept apart: they go into the envelope only.
struct Outgoing {
    msg::MessageInput input;
    std::vector<msg::Mailbox> bcc;
};

// The sender and every recipient as mailboxes, and the message's content. Every recipient
// must be an address: one that is not would silently get nothing while the send reports
// success. The failure names the entry, before anything connects.
Result<Outgoing> prepare_outgoing(const std::string& sender_text, const SendRequest& request) {
    const auto sender = msg::parse_mailbox(sender_text);
    if (!sender)
        return MailError::context("발신자 주소 파싱 실패",
                                  "not a single mailbox: " + debug_quote(sender_text));

    Outgoing out;
    msg::MessageInput& input = out.input;
    input.from = *sender;
    if (request.to.empty()) return MailError::message("수신자 주소가 없음");
    for (auto [texts, kept] : {std::pair{&request.to, &input.to}, std::pair{&request.cc, &input.cc},
                               std::pair{&request.bcc, &out.bcc}}) {
        for (const auto& text : *texts) {
            auto m = msg::parse_mailbox(text);
            if (!m) return send_failure("not a valid recipient address: " + debug_quote(text));
            kept->push_back(std::move(*m));
        }
    }
    input.subject = request.subject;
    input.body = request.body;
    input.is_html = request.is_html;
    input.attachments = request.attachments;
    input.date = std::chrono::system_clock::now();
    return out;
}

// The server's URL with its host only. The server name is what the certificate is checked
// against: a name that is no host name cannot be checked, so the TLS set-up fails before any
// connection.
Result<CurlPtr<CURLU>> server_url(const MailConfig& config) {
    ensure_curl();
    CurlPtr<CURLU> url(curl_url());
    if (!url) return MailError::context("TLS 파라미터 생성 실패", "out of memory");
    const CURLUcode host_rc =
        curl_url_set(url.get(), CURLUPART_HOST, config.smtp_server.c_str(), 0);
    if (config.use_tls && host_rc != CURLUE_OK)
        return MailError::context(
            "TLS 파라미터 생성 실패",
            std::string(curl_url_strerror(host_rc)) + ": " + debug_quote(config.smtp_server));
    return url;
}

// Scheme, port and path: implicit TLS on port 465, STARTTLS elsewhere. Anything else wrong
// with the address (port 0, say) is a failed connection.
Result<void> complete_url(CURLU* url, const MailConfig& config, std::string_view sender_address) {
    const bool implicit_tls = config.smtp_port == kImplicitTlsPort;
    const std::string port = std::to_string(config.smtp_port);
    const std::string path = "/" + greeting_name(sender_address);  // the URL path is the EHLO name
    for (auto [part, value] : {std::pair{CURLUPART_SCHEME, implicit_tls ? "smtps" : "smtp"},
                               std::pair{CURLUPART_PORT, port.c_str()},
                               std::pair{CURLUPART_PATH, path.c_str()}}) {
        if (const CURLUcode rc = curl_url_set(url, part, value, 0); rc != CURLUE_OK)
            return send_failure(std::string(curl_url_strerror(rc)) + ": " +
                                debug_quote(config.smtp_server + ":" + port));
    }
    return Result<void>::success();
}

// Every recipient of the envelope: To, Cc and the blind copies.
Result<CurlPtr<curl_slist>> envelope_recipients(const Outgoing& out) {
    CurlPtr<curl_slist> recipients;
    for (const auto* list : {&out.input.to, &out.input.cc, &out.bcc})
        for (const auto& m : *list) {
            curl_slist* next = curl_slist_append(recipients.get(), m.address.c_str());
            if (!next) return send_failure("out of memory");
            recipients.release();
            recipients.reset(next);
        }
    return recipients;
}

// What the transfer needs besides the handle.
struct TransferSetup {
    CURLU* url;
    curl_slist* recipients;
    const std::string* sender_address;
    Transfer* transfer;
    char* error_text;  // CURL_ERROR_SIZE bytes
};

// TLS required and verified (1.2 or later), PLAIN or LOGIN authentication, the time-outs,
// the envelope and the message.
void set_transfer_options(CURL* h, const SmtpClient& client, const TransferSetup& s) {
    const auto& config = client.config;
    const auto timeout = client.timeout;
    const long seconds = std::max<long>(
        1, static_cast<long>((timeout.count() + 999) / 1000));

    curl_easy_setopt(h, CURLOPT_CURLU, s.url);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.error_text);
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_USERNAME, config.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, client.password->c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
    // A server that stops reading in the middle of the data is a silent server too.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, s.sender_address->c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, s.recipients);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.transfer->message.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_message);
    curl_easy_setopt(h, CURLOPT_READDATA, s.transfer);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, watch_replies);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, s.transfer);
}

// Runs the exchange; a failure says why in the words of curl or of our own checks.
Result<void> perform(CURL* h, const Transfer& transfer, const char* error_text) {
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) return Result<void>::success();
    if (transfer.refused_unauthenticated)
        return send_failure("the server offered no PLAIN or LOGIN authentication");
    std::string cause = curl_easy_strerror(rc);
    // curl's own text may carry the server's name or words: quoted for the log.
    if (error_text[0]) cause += ": " + debug_quote(error_text);
    return send_failure(std::move(cause));
}

}  // namespace

Result<std::string> SmtpClient::send(const SendRequest& request) const {
    if (!password) return MailError::message("비밀번호가 설정되지 않음");

    auto outgoing = prepare_outgoing(config.email, request);
    if (!outgoing) return std::move(outgoing).error();
    const Outgoing& out = outgoing.value();
    auto built = msg::build_message(out.input);
    if (!built) return std::move(built).error();
    const std::string& message = built.value();

    VM_LOG_INFO(log::kSmtp, "SMTP 서버 연결: {}:{}", debug_quote(config.smtp_server), config.smtp_port);

    auto url = server_url(config);
    if (!url) return std::move(url).error();

    VM_LOG_INFO(log::kSmtp, "SMTP 메일 전송 시작...");

    // Authentication is always part of the exchange, so a connection without TLS would
    // carry the password in the clear: refuse it before anything is sent.
    if (!config.use_tls)
        return send_failure(
            "refusing to authenticate over a connection without TLS (TLS is switched off)");
    if (auto done = complete_url(url.value().get(), config, out.input.from.address); !done)
        return std::move(done).error();

    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) return send_failure("curl_easy_init failed");
    auto recipients = envelope_recipients(out);
    if (!recipients) return std::move(recipients).error();

    Transfer transfer{message};
    char error_text[CURL_ERROR_SIZE] = {};
    set_transfer_options(curl.get(), *this,
                         {url.value().get(), recipients.value().get(), &out.input.from.address, &transfer,
                          error_text});
    if (auto done = perform(curl.get(), transfer, error_text); !done) return std::move(done).error();

    VM_LOG_INFO(log::kSmtp, "메일 발송 성공: {}", debug_list(request.to));
    return std::move(built).value();
}

}  // namespace velmorind::mail
