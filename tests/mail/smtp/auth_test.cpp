// Which authentication SmtpClient::send uses, against a scripted submission server (STARTTLS
// with the test certificate of tests/mailserver/with-mail-servers.sh): PLAIN when offered,
// else LOGIN, and no message for a server that offers neither.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "mail/smtp/client.hpp"
#include "support/mail_env.hpp"

namespace velmorind::mail {
namespace {

using namespace std::chrono_literals;

// One connection: greeting, EHLO, STARTTLS, then the capabilities given after TLS, and plain
// answers to AUTH, MAIL, RCPT, DATA and QUIT. The first EHLO and every line received after TLS
// are recorded.
class FakeSubmissionServer {
public:
    explicit FakeSubmissionServer(std::string capabilities) : caps_(std::move(capabilities)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // len is both the input size for bind and the in/out length for getsockname, so it must
        // start as the size of `a`.
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "could not listen on 127.0.0.1";
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeSubmissionServer() {
        // Joins before closing the listener because serve may still be polling or accepting on it.
        // The join returns once the single conversation ends, or once poll's 10-second wait passes
        // with no client.
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, since the serving thread may still be appending lines
    // while the test reads them.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // got_message_ is atomic, so it can be read here without the mutex while the serving thread
    // may be setting it.
    bool got_message() const { return got_message_; }

private:
    // Serves one connection at most. Waiting at most 10 s for a client means a client that never
    // connects cannot keep the destructor's join waiting forever.
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // Gives reads on the accepted socket a 10-second receive time-out, so a silent client
        // makes the reads fail instead of blocking indefinitely.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        converse(fd);
        ::close(fd);
    }

    // Reads one byte at a time so nothing past the line end is consumed. Before STARTTLS this
    // matters: bytes read ahead would belong to the client's TLS handshake. The line keeps its
    // CRLF. On end of stream, error or time-out it returns false and leaves any partial text in
    // line.
    static bool read_plain_line(int fd, std::string& line) {
        line.clear();
        char c;
        while (::recv(fd, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') return true;
        }
        return false;
    }
    // The same byte-at-a-time line reading over the TLS session. It stops with false as soon as
    // SSL_read yields anything other than one byte.
    static bool read_tls_line(SSL* ssl, std::string& line) {
        line.clear();
        char c;
        while (SSL_read(ssl, &c, 1) == 1) {
            line += c;
            if (c == '\n') return true;
        }
        return false;
    }
    static void send_plain(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), 0); }

    // The cleartext phase records only the first EHLO. It answers with a list offering STARTTLS
    // alone, so the client cannot authenticate before TLS, and any command other than STARTTLS
    // ends the connection. The handshake then uses the test certificate and key named by mail_env.
    void converse(int fd) {
        std::string line;
        send_plain(fd, "220 fake ESMTP\r\n");
        if (!read_plain_line(fd, line)) return;  // EHLO, in the clear
        record(line);
        send_plain(fd, "250-fake\r\n250 STARTTLS\r\n");
        // rfind(prefix, 0) == 0 is a prefix test: only a match starting at position 0 counts. The
        // same idiom is used for every command below.
        if (!read_plain_line(fd, line) || line.rfind("STARTTLS", 0) != 0) return;
        send_plain(fd, "220 go ahead\r\n");

        const auto& env = testing::mail_env();
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, env.server_cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, env.server_key.c_str(), SSL_FILETYPE_PEM);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // Only a completed handshake leads to the encrypted conversation. Shutdown and freeing run
        // either way, the SSL object before its context.
        if (SSL_accept(ssl) == 1) tls_conversation(ssl);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }

    void record(const std::string& line) {
        std::lock_guard lock(mutex_);
        // Strips the trailing CR and LF before storing. For example, "EHLO example.test\r\n" has
        // its last other character at index 16, so substr(0, 17) keeps "EHLO example.test". A line
        // of only "\r\n" gives npos + 1 == 0, an empty entry.
        lines_.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
    }

    // Each command line is recorded before it is answered, including the second EHLO and the AUTH
    // continuation lines. The lines between DATA and the lone dot are read but not recorded.
    void tls_conversation(SSL* ssl) {
        auto say = [&](const std::string& s) { SSL_write(ssl, s.data(), static_cast<int>(s.size())); };
        std::string line;
        // Counts the continuation lines still expected after an AUTH command, and while it is
        // positive each line is taken as a continuation, not a command. For example, AUTH LOGIN
        // sets 2: the first reply decrements it to 1 and gets another 334, the second decrements
        // it to 0 and gets 235.
        int login_steps = 0;
        while (read_tls_line(ssl, line)) {
            record(line);
            if (login_steps > 0) {
                say(--login_steps > 0 ? "334 UGFzc3dvcmQ6\r\n" : "235 2.7.0 ok\r\n");
            } else if (line.rfind("EHLO", 0) == 0) {
                say(caps_);
            } else if (line.rfind("AUTH PLAIN ", 0) == 0) {
                say("235 2.7.0 ok\r\n");
            } else if (line.rfind("AUTH PLAIN", 0) == 0) {
                login_steps = 1;
                say("334 \r\n");
            } else if (line.rfind("AUTH LOGIN", 0) == 0) {
                login_steps = 2;
                say("334 VXNlcm5hbWU6\r\n");
            } else if (line.rfind("MAIL", 0) == 0 || line.rfind("RCPT", 0) == 0) {
                say("250 ok\r\n");
            } else if (line.rfind("DATA", 0) == 0) {
                say("354 go\r\n");
                // Consumes body lines until the lone dot. The loop also ends if the stream fails.
                while (read_tls_line(ssl, line) && line != ".\r\n") {
                }
                // Only a seen terminator counts as a delivered message. If reading failed instead,
                // line holds partial text and no reply is sent.
                if (line == ".\r\n") {
                    got_message_ = true;
                    say("250 queued\r\n");
                }
            } else if (line.rfind("QUIT", 0) == 0) {
                say("221 bye\r\n");
                // Returning lets converse shut the TLS session down and free it.
                return;
            } else {
                say("500 what\r\n");
            }
        }
    }

    std::string caps_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<bool> got_message_{false};
};

// Prefix test over the recorded lines, so an AUTH command is found whatever arguments follow its
// mechanism.
bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(SmtpAuth, PlainWhenOfferedElseLoginElseNoMessage) {
    // Fails rather than skips, so a run outside the mail environment cannot pass unnoticed.
    if (!testing::have_mail_env()) GTEST_FAIL() << "run under tests/mailserver/with-mail-servers.sh";
    struct Case {
        const char* name;
        const char* capabilities;
        const char* auth_line;  // the AUTH command expected, or nullptr for none
        bool delivered;
        // Text expected inside the single error cause when nothing is delivered. The default "" is
        // found in any string.
        const char* cause_part = "";
    };
    const Case cases[] = {
        {"PLAIN and LOGIN", "250-fake\r\n250-AUTH CRAM-MD5 LOGIN PLAIN\r\n250 8BITMIME\r\n",
         "AUTH PLAIN", true},
        {"LOGIN only", "250-fake\r\n250-AUTH CRAM-MD5 LOGIN\r\n250 8BITMIME\r\n", "AUTH LOGIN",
         true},
        {"neither", "250-fake\r\n250-AUTH CRAM-MD5 DIGEST-MD5\r\n250 8BITMIME\r\n", nullptr,
         false, "Login denied"},
        // curl would go on without logging in; the message is withheld all the same.
        {"no AUTH at all", "250-fake\r\n250 8BITMIME\r\n", nullptr, false,
         "no PLAIN or LOGIN"},
    };
    // Each case gets a fresh server on its own port. Its destructor, at the end of the iteration,
    // joins the serving thread, so cases never overlap.
    for (const auto& c : cases) {
        FakeSubmissionServer server(c.capabilities);
        MailConfig config;
        config.email = "alice@example.test";
        config.username = "alice@example.test";
        // The host name comes from the test environment while the port is the fake server's own.
        config.smtp_server = testing::mail_env().host();
        config.smtp_port = server.port();
        config.use_tls = true;
        SmtpClient client(config, std::string("alicepw"));
        // Shorter than the server's 10-second waits, so the client gives up first if the
        // conversation stalls.
        client.timeout = 5s;
        SendRequest r;
        r.to = {"bob@example.test"};
        r.subject = c.name;
        r.body = "body";
        const auto result = client.send(r);
        // Read after send has returned, so the lines of the whole exchange seen so far are
        // included.
        const auto lines = server.lines();

        // Both greetings, the one in the clear and the one under TLS, name the account's
        // domain and never this computer.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        // Every recorded EHLO line is checked, whether from the cleartext phase or from under TLS.
        int greetings = 0;
        for (const auto& line : lines) {
            if (line.rfind("EHLO", 0) != 0) continue;
            ++greetings;
            EXPECT_EQ(line, "EHLO example.test") << c.name;
            if (host[0]) {
                EXPECT_EQ(line.find(host), std::string::npos) << c.name;
            }
        }
        // Exactly two: one recorded before STARTTLS and one after it.
        EXPECT_EQ(greetings, 2) << c.name;
        EXPECT_EQ(result.ok(), c.delivered) << c.name;
        EXPECT_EQ(server.got_message(), c.delivered) << c.name;
        if (c.auth_line) {
            EXPECT_TRUE(has_line_starting(lines, c.auth_line)) << c.name;
        } else {
            EXPECT_FALSE(has_line_starting(lines, "AUTH")) << c.name;
            ASSERT_FALSE(result.ok()) << c.name;
            // The user-facing text is the same generic one for both failure kinds; only the cause
            // tells them apart.
            EXPECT_EQ(result.error().display(), "메일 발송 실패") << c.name;
            ASSERT_EQ(result.error().causes().size(), 1u) << c.name;
            EXPECT_NE(result.error().causes()[0].find(c.cause_part), std::string::npos)
                << c.name << ": " << result.error().long_form();
        }
    }
}

}  // namespace
}  // namespace velmorind::mail
