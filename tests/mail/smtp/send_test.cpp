// SmtpClient::send against the real Postfix submission service of
// tests/mailserver/with-mail-servers.sh; what Postfix accepts is read back from Dovecot's
// maildirs. Every test uses fresh accounts, so it can run beside other tests.
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "log.hpp"
#include "support/mail_env.hpp"
#include "mail/mime/gobject_ptr.hpp"
#include "mail/smtp/client.hpp"

namespace velmorind::mail {
namespace {

using namespace std::chrono_literals;

using testing::TestUser;

// Dovecot re-reads its user file at most once a second, so an account added in the second of
// the last login may not be known yet: let that second pass.
void let_accounts_settle() {
    // Sleeps until the next whole second plus 50 ms. For example, at 12.300 s `ceil` gives 13 s,
    // so the sleep ends at 13.050 s. Any account added before this call was added in an earlier
    // second than any login that follows it.
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 50ms);
}

// Returns the INBOX messages of `user`, waiting up to `patience` for `count` of them. Callers pass
// a short or zero patience to check that nothing arrived, after the other deliveries have already
// been awaited.
std::vector<std::string> wait_for_mail(const TestUser& user, std::size_t count,
                                       std::chrono::milliseconds patience = 20s) {
    return testing::maildir_messages(user, "INBOX", count, patience);
}

// Drops each CR that is directly followed by LF and keeps every other byte. "a\r\nb" becomes
// "a\nb", while "x\ry" and a trailing "\r" stay as they are. This matches how Dovecot stores line
// ends, so sent and delivered texts can be compared.
std::string lf_only(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

// The header fields of a message (unfolded, LF line ends), up to the empty line.
std::vector<std::string> header_fields(const std::string& message) {
    std::vector<std::string> fields;
    std::istringstream in(lf_only(message));
    std::string line;
    // Reading stops at the first empty line (end of header) or at end of input. A line starting
    // with space or tab is appended to the previous field with "\n", so a folded field stays one
    // entry. Such a line before any field becomes an entry of its own.
    while (std::getline(in, line) && !line.empty()) {
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty())
            fields.back() += "\n" + line;
        else
            fields.push_back(line);
    }
    return fields;
}

// The length check makes a shorter `s` false. The comparison is ASCII case-insensitive, so
// "received:" matches "Received:".
bool starts_with_nocase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() &&
           g_ascii_strncasecmp(s.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// A delivered copy is the submitted bytes plus what the servers add: trace fields in front
// and, since the message has none, Postfix's Message-Id. Dovecot stores line ends as LF.
void expect_same_message(const std::string& delivered, const std::string& sent) {
    const std::string stored = lf_only(delivered);
    // The first blank line ends the header. The ASSERT stops the test before the rebuild if the
    // delivered copy has no body separator.
    const std::size_t split = stored.find("\n\n");
    ASSERT_NE(split, std::string::npos);
    std::string rebuilt;
    // Server-added fields are dropped wherever they stand, and the remaining fields keep their
    // order. Dropping Message-Id relies on the first test's check that the sent bytes carry none.
    for (const auto& field : header_fields(stored)) {
        const bool added = starts_with_nocase(field, "Return-Path:") ||
                           starts_with_nocase(field, "Delivered-To:") ||
                           starts_with_nocase(field, "Received:") ||
                           starts_with_nocase(field, "Message-Id:");
        if (!added) rebuilt += field + "\n";
    }
    // Keeping from `split + 1` restores the blank line. With stored "A: 1\n\nbody", `split` is 4,
    // `substr(5)` is "\nbody", and `rebuilt` becomes "A: 1\n\nbody".
    rebuilt += stored.substr(split + 1);
    EXPECT_EQ(rebuilt, lf_only(sent)) << "delivered:\n" << delivered;
}

// Only the header part is searched. Appending ":" means "Bcc" does not match a field such as
// "Bcc-Extra:".
bool has_field(const std::string& message, const std::string& name) {
    for (const auto& f : header_fields(message))
        if (starts_with_nocase(f, name + ":")) return true;
    return false;
}

using MessagePtr = GPtr<GMimeMessage>;

// `g_mime_init` runs before any GMime use, on every call. The local parser and stream references
// are dropped once the message is built, and the returned `GPtr` owns the message. It is empty
// when GMime cannot construct a message, which the tests check with `ASSERT_TRUE`.
MessagePtr parse(const std::string& bytes) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    MessagePtr m(g_mime_parser_construct_message(parser, nullptr));
    g_object_unref(parser);
    g_object_unref(stream);
    return m;
}

// Writing through the part's data wrapper undoes its transfer encoding, so the result is the
// original payload bytes. `object` must be a leaf part, not a multipart. The byte array belongs to
// the memory stream, so it is copied into `s` before the stream is released.
std::string decoded_content(GMimeObject* object) {
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(object)), out);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    std::string s(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(out);
    return s;
}

// Collects the log records of the SMTP target.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Record {
        spdlog::level::level_enum level;
        std::string target;
        std::string text;
    };
    // Returns a copy taken under the sink's mutex, so the test can iterate it while other threads
    // may still log.
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

protected:
    // `base_sink` calls this with `mutex_` held, so the push is serialized with `records()`. Every
    // record passed in is stored. The logger name and payload views are copied, since they do not
    // outlive the call. The test checks the target itself.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                            std::string(msg.payload.begin(), msg.payload.end())});
    }
    // Records go straight into the vector, so there is nothing to flush.
    void flush_() override {}

private:
    std::vector<Record> records_;
};

class SmtpSend : public ::testing::Test {
protected:
    // A missing environment fails the test instead of skipping it, so a run outside the script
    // cannot pass silently.
    void SetUp() override {
        if (!testing::have_mail_env())
            GTEST_FAIL() << "run under tests/mailserver/with-mail-servers.sh";
    }

    // Port 587 is the default submission port with STARTTLS. Tests pass 465 for implicit TLS and
    // 2587 for the service without STARTTLS. An empty `host` means the environment's host, and the
    // failure test passes `wrong_host` here to get a certificate mismatch. `use_tls` is always
    // set.
    static SmtpClient client_for(const TestUser& user, std::uint16_t port = 587,
                                 std::string host = "") {
        const auto& env = testing::mail_env();
        MailConfig c;
        c.email = user.address;
        c.username = user.address;
        c.imap_server = env.host();
        c.smtp_server = host.empty() ? env.host() : host;
        c.imap_port = 993;
        c.smtp_port = port;
        c.use_tls = true;
        return SmtpClient(c, user.password);
    }
};

TEST_F(SmtpSend, EveryRecipientGetsOneCopyAndBccStaysHidden) {
    const auto& env = testing::mail_env();
    const TestUser sender = testing::fresh_user();
    const TestUser to1 = testing::fresh_user();
    const TestUser to2 = testing::fresh_user(env.domain2);
    const TestUser cc = testing::fresh_user();
    const TestUser bcc = testing::fresh_user();
    // All five accounts are created before the wait, so a single pause covers them.
    let_accounts_settle();

    auto sink = std::make_shared<CaptureSink>();
    // The sink is attached only around `send`, so it sees only that call's records.
    log::sink()->add_sink(sink);
    SendRequest r;
    // The second address carries a display name; it must still be delivered and appear in the
    // success record as written.
    r.to = {to1.address, "두 번째 <" + to2.address + ">"};
    r.cc = {cc.address};
    r.bcc = {bcc.address};
    r.subject = "주간 회의 자료 안내 — 3분기 결과와 다음 일정";
    // One body line is a lone ".", which SMTP would take as end of data unless the client escapes
    // it. `expect_same_message` checks that it arrives unchanged.
    r.body = "안녕하세요.\n첨부 없이 보냅니다.\n.\n마침표 한 줄도 그대로.\n";
    const auto client = client_for(sender);
    const auto result = client.send(r);
    log::sink()->remove_sink(sink);
    ASSERT_TRUE(result.ok()) << result.error().long_form();
    const std::string& bytes = result.value();

    // The submitted bytes must carry no Bcc field and no trace of the Bcc address. They must carry
    // a Date but leave Message-ID for Postfix to add.
    EXPECT_FALSE(has_field(bytes, "Bcc"));
    EXPECT_EQ(bytes.find(bcc.address), std::string::npos);
    EXPECT_TRUE(has_field(bytes, "Date"));
    EXPECT_FALSE(has_field(bytes, "Message-ID"));
    // Each recipient, the Bcc one included, receives exactly one copy equal to the sent bytes, and
    // the Korean subject round-trips through GMime.
    for (const auto& user : {to1, to2, cc, bcc}) {
        const auto copies = wait_for_mail(user, 1);
        ASSERT_EQ(copies.size(), 1u) << user.address;
        expect_same_message(copies[0], bytes);
        EXPECT_FALSE(has_field(copies[0], "Bcc")) << user.address;
        auto parsed = parse(copies[0]);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(std::string(g_mime_message_get_subject(parsed.get())), r.subject);
    }
    // Zero patience is enough here, because the other copies have already been delivered by now.
    EXPECT_TRUE(wait_for_mail(sender, 1, 0s).empty());

    // The records are the three info records, in order; the password is in none.
    std::vector<std::string> texts;
    for (const auto& rec : sink->records()) {
        EXPECT_EQ(rec.target, log::kSmtp);
        EXPECT_EQ(rec.level, spdlog::level::info);
        // `password` is dereferenced here, and no record may contain its text.
        EXPECT_EQ(rec.text.find(*client.password), std::string::npos);
        texts.push_back(rec.text);
    }
    // There are exactly three records: the connection (host quoted, then port), the start, and the
    // success. The success record lists only the To addresses, without Cc or Bcc.
    const std::vector<std::string> expected = {
        "SMTP 서버 연결: \"" + env.host() + "\":587",
        "SMTP 메일 전송 시작...",
        "메일 발송 성공: [\"" + to1.address + "\", \"두 번째 <" + to2.address + ">\"]",
    };
    EXPECT_EQ(texts, expected);
}

TEST_F(SmtpSend, HtmlBodyAndBinaryAttachmentsArriveByteExact) {
    const TestUser sender = testing::fresh_user();
    const TestUser rcpt = testing::fresh_user();
    let_accounts_settle();
    // Four rounds of 0..255 give 1024 bytes covering every byte value.
    std::vector<std::uint8_t> all_bytes;
    for (int round = 0; round < 4; ++round)
        for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<std::uint8_t>(i));
    std::vector<std::uint8_t> noise(300 * 1024);
    // A fixed seed makes the 300 KiB of noise the same on every run.
    std::mt19937 gen(7);
    for (auto& b : noise) b = static_cast<std::uint8_t>(gen());
    // The text mixes CRLF, bare LF, bare CR and dot-only lines. The attachment must come back byte
    // for byte, so any line-end rewriting or dot escaping that is not undone shows up.
    const std::string dots = "line\r\n.\r\n..\n.\rend";

    SendRequest r;
    r.to = {rcpt.address};
    r.subject = "첨부 파일";
    r.body = "<p>첨부를 확인하세요</p>";
    r.is_html = true;
    // The second attachment has an unusable content type. The check after the loop expects it to
    // arrive as application/octet-stream.
    r.attachments = {
        {"bytes.bin", "application/octet-stream", all_bytes},
        {"잡음 데이터.dat", "not/a type at all", noise},
        {"dots.txt", "text/plain; charset=us-ascii", {dots.begin(), dots.end()}},
    };
    const auto result = client_for(sender).send(r);
    ASSERT_TRUE(result.ok()) << result.error().long_form();
    const auto copies = wait_for_mail(rcpt, 1);
    ASSERT_EQ(copies.size(), 1u);
    expect_same_message(copies[0], result.value());

    auto parsed = parse(copies[0]);
    ASSERT_TRUE(parsed);
    GMimeObject* top = g_mime_message_get_mime_part(parsed.get());
    ASSERT_TRUE(GMIME_IS_MULTIPART(top));
    GMimeMultipart* mixed = GMIME_MULTIPART(top);
    // Four parts: the HTML body at index 0, then the three attachments in request order.
    ASSERT_EQ(g_mime_multipart_get_count(mixed), 4);
    GMimeObject* body = g_mime_multipart_get_part(mixed, 0);
    EXPECT_TRUE(g_mime_content_type_is_type(g_mime_object_get_content_type(body), "text", "html"));
    EXPECT_EQ(decoded_content(body), r.body);
    // Attachment `i` sits at part `i + 1`. Its file name, including the Korean one, and its
    // decoded bytes must equal the request.
    for (int i = 0; i < 3; ++i) {
        GMimeObject* part = g_mime_multipart_get_part(mixed, i + 1);
        const auto& a = r.attachments[i];
        EXPECT_EQ(std::string(g_mime_part_get_filename(GMIME_PART(part))), a.filename);
        EXPECT_EQ(decoded_content(part), std::string(a.data.begin(), a.data.end())) << a.filename;
    }
    EXPECT_TRUE(g_mime_content_type_is_type(
        g_mime_object_get_content_type(g_mime_multipart_get_part(mixed, 2)), "application",
        "octet-stream"));
}

// A subject, display name or file name holding CR/LF does not give the receiver a header
// of its own.
TEST_F(SmtpSend, LineBreaksInTextsDoNotMakeHeaders) {
    const TestUser sender = testing::fresh_user();
    const TestUser rcpt = testing::fresh_user();
    let_accounts_settle();
    SendRequest r;
    // A display name, subject and file name each carry CRLF followed by header-like text, and the
    // subject also names the sender as Bcc.
    r.to = {"\"Evil\r\nX-Injected: name\" <" + rcpt.address + ">"};
    r.subject = "hello\r\nX-Injected: subject\r\nBcc: " + sender.address;
    r.body = "body";
    r.attachments = {{"a.txt\r\nX-Injected: file", "text/plain", {'x'}}};
    const auto result = client_for(sender).send(r);
    ASSERT_TRUE(result.ok()) << result.error().long_form();
    const auto copies = wait_for_mail(rcpt, 1);
    ASSERT_EQ(copies.size(), 1u);
    expect_same_message(copies[0], result.value());
    // After line-end normalization, no line anywhere in the copy, header or body, may begin with
    // X-Injected.
    EXPECT_EQ(lf_only(copies[0]).find("\nX-Injected"), std::string::npos) << copies[0];
    EXPECT_FALSE(has_field(copies[0], "Bcc"));
    auto parsed = parse(copies[0]);
    EXPECT_EQ(g_mime_object_get_header(GMIME_OBJECT(parsed.get()), "X-Injected"), nullptr);
    // The injected "Bcc:" must not have sent a copy to the sender. Two seconds give a stray
    // delivery time to appear.
    EXPECT_TRUE(wait_for_mail(sender, 1, 2s).empty());  // the "Bcc" text sent nothing
}

TEST_F(SmtpSend, ImplicitTlsOnPort465) {
    const TestUser sender = testing::fresh_user();
    const TestUser rcpt = testing::fresh_user();
    let_accounts_settle();
    SendRequest r;
    r.to = {rcpt.address};
    r.subject = "";
    r.body = "over 465";
    const auto result = client_for(sender, 465).send(r);
    ASSERT_TRUE(result.ok()) << result.error().long_form();
    const auto copies = wait_for_mail(rcpt, 1);
    ASSERT_EQ(copies.size(), 1u);
    expect_same_message(copies[0], result.value());
    // An empty subject must still produce a Subject field with an empty, unfolded value.
    EXPECT_NE(lf_only(copies[0]).find("\nSubject:\n"), std::string::npos);
}

// Each send has its own connection; sends on several threads at once do not meet.
TEST_F(SmtpSend, ConcurrentSendsAllArrive) {
    const TestUser sender = testing::fresh_user();
    std::vector<TestUser> recipients;
    for (int i = 0; i < 4; ++i) recipients.push_back(testing::fresh_user());
    let_accounts_settle();
    // One client is built here, and each thread sends through its own copy of it.
    const SmtpClient client = client_for(sender);
    // The slots start empty. Each thread fills only its own index, so the vector needs no lock.
    std::vector<std::optional<Result<std::string>>> results(recipients.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < recipients.size(); ++i)
        threads.emplace_back([&, i] {
            SendRequest r;
            r.to = {recipients[i].address};
            r.subject = "동시 발송 " + std::to_string(i);
            // Each body is 200 KiB of one letter ('a' to 'd'), so copies crossed between
            // connections would not match.
            r.body = std::string(200 * 1024, static_cast<char>('a' + i));
            results[i].emplace(SmtpClient(client).send(r));
        });
    // All threads are joined before any result is read.
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        ASSERT_TRUE(results[i]->ok()) << results[i]->error().long_form();
        const auto copies = wait_for_mail(recipients[i], 1);
        ASSERT_EQ(copies.size(), 1u) << i;
        expect_same_message(copies[0], results[i]->value());
    }
}

// Server-side refusals: each one is "메일 발송 실패" with curl's account of it as the cause.
TEST_F(SmtpSend, TransportFailuresKeepCurlsText) {
    const TestUser sender = testing::fresh_user();
    const TestUser rcpt = testing::fresh_user();
    let_accounts_settle();
    struct Case {
        const char* name;
        SmtpClient client;
        const char* cause_part;
    };
    // A copy of a working client differs only in its password.
    SmtpClient wrong_password = client_for(sender);
    wrong_password.password = "not-the-password";
    // The three cases are: a port whose service offers no STARTTLS, which must fail because TLS is
    // required; a host name the certificate does not cover; and a rejected login. Each case names
    // a fragment expected in curl's text.
    const Case cases[] = {
        {"no STARTTLS offered", client_for(sender, 2587), "STARTTLS"},
        {"certificate for another host", client_for(sender, 587, testing::mail_env().wrong_host),
         "certificate"},
        {"login refused", wrong_password, "Login denied"},
    };
    for (const auto& c : cases) {
        SendRequest r;
        r.to = {rcpt.address};
        r.subject = c.name;
        r.body = "must not arrive";
        const auto result = c.client.send(r);
        ASSERT_FALSE(result.ok()) << c.name;
        // The short form is the fixed failure text. The long form adds a "Caused by" section with
        // curl's reason and never contains the password.
        EXPECT_EQ(result.error().display(), "메일 발송 실패") << c.name;
        const std::string long_form = result.error().long_form();
        EXPECT_NE(long_form.find("\n\nCaused by:\n    "), std::string::npos) << long_form;
        EXPECT_NE(long_form.find(c.cause_part), std::string::npos) << c.name << ": " << long_form;
        EXPECT_EQ(long_form.find(*c.client.password), std::string::npos) << c.name;
    }
    // None of the three attempts may have delivered anything.
    EXPECT_TRUE(wait_for_mail(rcpt, 1, 2s).empty());
}

}  // namespace
}  // namespace velmorind::mail
