// SmtpClient::send failures that need no mail server: they must end before (or without) any
// exchange with a server, except the silent server, which must end by the time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "log.hpp"
#include "mail/smtp/client.hpp"
#include "support/silent_listener.hpp"

namespace velmorind::mail {
namespace {

using namespace std::chrono_literals;

using test::SilentListener;

MailConfig config_for(std::uint16_t port, bool use_tls = true) {
    MailConfig c;
    c.email = "alice@example.test";
    c.username = "alice@example.test";
    c.imap_server = "127.0.0.1";
    c.smtp_server = "127.0.0.1";
    c.smtp_port = port;
    c.use_tls = use_tls;
    return c;
}

SendRequest request_to(std::vector<std::string> to) {
    SendRequest r;
    r.to = std::move(to);
    r.subject = "hello";
    r.body = "body";
    return r;
}

// Failures found before the transport is even set up: no connection is made.
TEST(SmtpClientOffline, RefusesBeforeConnecting) {
    struct Case {
        const char* name;
        std::optional<std::string> password;
        std::string email;
        std::vector<std::string> to;
        bool use_tls;
        const char* display;
    };
    const Case cases[] = {
        {"no password", std::nullopt, "alice@example.test", {"bob@example.test"}, true,
         "비밀번호가 설정되지 않음"},
        // The password is checked before any address is looked at.
        {"no password, bad addresses", std::nullopt, "nobody", {}, true,
         "비밀번호가 설정되지 않음"},
        {"sender not a mailbox", "pw", "not an address", {"bob@example.test"}, true,
         "발신자 주소 파싱 실패"},
        {"empty to", "pw", "alice@example.test", {}, true, "수신자 주소가 없음"},
        {"no valid to", "pw", "alice@example.test", {"not an address", "bob@", ""}, true,
         "메일 발송 실패"},
        // Authentication would send the password in the clear: never do that.
        {"tls off", "pw", "alice@example.test", {"bob@example.test"}, false, "메일 발송 실패"},
    };
    for (const auto& c : cases) {
        SilentListener server;
        auto config = config_for(server.port(), c.use_tls);
        config.email = c.email;
        SmtpClient client(config, c.password);
        SendRequest request = request_to(c.to);
        request.cc = {"carol@example.test"};
        const auto result = client.send(request);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().display(), c.display) << c.name;
        EXPECT_FALSE(server.was_contacted()) << c.name;
    }
}

// One recipient entry that is not an address, in any of the three lists and next to valid
// ones, fails the whole send before anything connects; the cause names the entry, quoted so
// that it cannot break the log record it ends up in.
TEST(SmtpClientOffline, AnyRecipientThatIsNoAddressFailsTheSend) {
    struct Case {
        const char* name;
        std::vector<std::string> to, cc, bcc;
        const char* cause;
    };
    const Case cases[] = {
        {"to", {"bob@example.test", "not an address"}, {}, {},
         "not a valid recipient address: \"not an address\""},
        {"empty to entry", {""}, {}, {}, "not a valid recipient address: \"\""},
        {"cc", {"bob@example.test"}, {"carol@example.test", "bad cc@"}, {},
         "not a valid recipient address: \"bad cc@\""},
        {"bcc", {"bob@example.test"}, {}, {"also bad"}, "not a valid recipient address: \"also bad\""},
        {"line break", {"bob@example.test"}, {"x\r\nINFO forged"}, {},
         "not a valid recipient address: \"x\\r\\nINFO forged\""},
        {"escape", {"\x1b[31mred"}, {}, {}, "not a valid recipient address: \"\\u{1b}[31mred\""},
    };
    for (const auto& c : cases) {
        SilentListener server;
        SmtpClient client(config_for(server.port()), "pw");
        SendRequest request = request_to(c.to);
        request.cc = c.cc;
        request.bcc = c.bcc;
        const auto result = client.send(request);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().display(), "메일 발송 실패") << c.name;
        EXPECT_EQ(result.error().causes(), std::vector<std::string>{c.cause}) << c.name;
        EXPECT_FALSE(server.was_contacted()) << c.name;
    }
}

TEST(SmtpClientOffline, TlsOffSaysWhyInTheCause) {
    SilentListener server;
    SmtpClient client(config_for(server.port(), false), "secret-pw");
    const auto result = client.send(request_to({"bob@example.test"}));
    ASSERT_FALSE(result.ok());
    ASSERT_EQ(result.error().causes().size(), 1u);
    EXPECT_NE(result.error().causes()[0].find("without TLS"), std::string::npos);
    EXPECT_EQ(result.error().long_form().find("secret-pw"), std::string::npos);
}

TEST(SmtpClientOffline, UnusableServerNameFailsTheTlsParameters) {
    for (const char* host : {"", "bad host", "mail.example.test/x", "a@b"}) {
        auto config = config_for(587);
        config.smtp_server = host;
        SmtpClient client(config, "pw");
        const auto result = client.send(request_to({"bob@example.test"}));
        ASSERT_FALSE(result.ok()) << host;
        EXPECT_EQ(result.error().display(), "TLS 파라미터 생성 실패") << host;
        EXPECT_EQ(result.error().causes().size(), 1u) << host;
    }
}

// A server that accepts the connection and never greets: the send fails once the time-out
// has passed (shortened here; the product keeps 30 s).
TEST(SmtpClientOffline, SilentServerFailsAfterTheTimeout) {
    SilentListener server;
    SmtpClient client(config_for(server.port()), "pw");
    EXPECT_EQ(client.timeout, 30s);  // the product value
    client.timeout = 1s;
    const auto result = client.send(request_to({"bob@example.test"}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "메일 발송 실패");
    EXPECT_TRUE(server.was_contacted());
    ASSERT_EQ(result.error().causes().size(), 1u);
    EXPECT_NE(result.error().causes()[0].find("Timeout"), std::string::npos)
        << result.error().long_form();
}

// The SMTP target's records, level and text.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> records;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (std::string_view(msg.logger_name.begin(), msg.logger_name.size()) == log::kSmtp)
            records.emplace_back(msg.level, std::string(msg.payload.begin(), msg.payload.end()));
    }
    void flush_() override {}
};

// What each early failure leaves in the log, and that the password reaches no text: failures
// before the server name is checked write nothing, a bad server name fails the TLS set-up
// after the first record, and a failed submission comes after the second.
TEST(SmtpClientOffline, RecordsBeforeEachFailure) {
    SilentListener server;
    const std::string at = "SMTP 서버 연결: \"127.0.0.1\":" + std::to_string(server.port());
    const std::string start = "SMTP 메일 전송 시작...";
    struct Case {
        const char* name;
        std::optional<std::string> password;
        std::vector<std::string> to;
        std::string host;
        std::uint16_t port;
        bool use_tls;
        const char* display;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"no password", std::nullopt, {"bob@example.test"}, "127.0.0.1", server.port(), true,
         "비밀번호가 설정되지 않음", {}},
        {"no recipient", "pw-7Qz", {}, "127.0.0.1", server.port(), true,
         "수신자 주소가 없음", {}},
        {"recipient not an address", "pw-7Qz", {"nobody"}, "127.0.0.1", server.port(), true,
         "메일 발송 실패", {}},
        {"bad server name", "pw-7Qz", {"bob@example.test"}, "bad host", 587, true,
         "TLS 파라미터 생성 실패", {"SMTP 서버 연결: \"bad host\":587"}},
        {"tls off", "pw-7Qz", {"bob@example.test"}, "127.0.0.1", server.port(), false,
         "메일 발송 실패", {at, start}},
        // Port 0 cannot be connected to: a failed connection, not a TLS set-up failure.
        {"port 0", "pw-7Qz", {"bob@example.test"}, "127.0.0.1", 0, true, "메일 발송 실패",
         {"SMTP 서버 연결: \"127.0.0.1\":0", start}},
    };
    for (const auto& c : cases) {
        auto config = config_for(c.port, c.use_tls);
        config.smtp_server = c.host;
        SmtpClient client(config, c.password);
        auto sink = std::make_shared<CaptureSink>();
        log::sink()->add_sink(sink);
        const auto result = client.send(request_to(c.to));
        log::sink()->remove_sink(sink);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().display(), c.display) << c.name;
        EXPECT_EQ(result.error().long_form().find("pw-7Qz"), std::string::npos) << c.name;
        std::vector<std::string> texts;
        for (const auto& [level, text] : sink->records) {
            EXPECT_EQ(level, spdlog::level::info) << c.name;
            texts.push_back(text);
        }
        EXPECT_EQ(texts, c.records) << c.name;
    }
    EXPECT_FALSE(server.was_contacted());
}

}  // namespace
}  // namespace velmorind::mail
