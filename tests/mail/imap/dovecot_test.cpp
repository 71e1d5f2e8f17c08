// ImapClient against the real Dovecot of tests/mailserver/with-mail-servers.sh: each test has
// an account of its own, filled with messages of real-world shapes.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "log.hpp"
#include "mail/imap/client.hpp"
#include "mail/imap/connection.hpp"
#include "mail/imap/session.hpp"
#include "support/imap_fake_server.hpp"
#include "support/message_corpus.hpp"

using namespace velmorind::mail;
using velmorind::test::mail_env;

namespace {

// Host name used for the TLS connection, and as both the IMAP and SMTP server in every config this
// file builds.
const std::string kHost = "mail.example.test";

// A fresh, empty account for one test; the password has a quote and a backslash on purpose.
struct Account {
    std::string address;
    // This one value is sent twice in different ways: inside the single-quoted shell argument of
    // add-user.sh, and through imap::str in LOGIN. So both escaping paths see a double quote and a
    // backslash.
    std::string password = "pw\"with\\quote";
};

// Declared early so fresh_account can poll a login while the new account appears. There report is
// false, so the expected failed logins are not recorded as test failures.
std::unique_ptr<ImapSession> raw_session(const Account& a, bool report = true);

// Builds a unique address from the running test's name, the process id and a per-process counter,
// then creates it with add-user.sh. Each character that is not alphanumeric becomes '-', and
// letters are lowercased. For example, the first call in MessageListRanges yields
// "imap-messagelistranges-<pid>-0@<domain>". It must be called while a test runs, because
// current_test_info() is only set then.
Account fresh_account() {
    // Counts calls in this process, so two accounts made in one test still differ.
    static int counter = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("imap-") + info->name();
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
    });
    Account a;
    a.address = name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "@" +
                mail_env("VM_TEST_DOMAIN");
    // The address holds only lowercase letters, digits, '-', '@' and the domain, so wrapping it in
    // single quotes is enough for the shell.
    std::string cmd = std::string(VELMORIND_SOURCE_DIR) + "/tests/mailserver/add-user.sh '" +
                      a.address + "' '" + a.password + "'";
    // The password holds a double quote and a backslash but no single quote.
    int rc = std::system(cmd.c_str());
    // EXPECT rather than ASSERT, since this helper returns a value. A failed script is recorded,
    // and the test goes on with an account that will not log in.
    EXPECT_EQ(rc, 0) << cmd;
    // Dovecot may take a moment to see the new line of its password file.
    for (int i = 0; i < 50 && !raw_session(a, false); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Returned even if all 50 tries (about five seconds) failed. Later connects then fail with the
    // server's own error.
    return a;
}

// Port defaults to 993 (implicit TLS). Tests pass port 1 to get a refused connection. The address
// serves as both email and login name.
MailConfig config_for(const Account& a, std::uint16_t port = 993) {
    MailConfig c;
    c.email = a.address;
    c.username = a.address;
    c.imap_server = kHost;
    c.smtp_server = kHost;
    c.imap_port = port;
    return c;
}

// A plain session of our protocol layer, for setting up and checking server state.
std::unique_ptr<ImapSession> raw_session(const Account& a, bool report) {
    // No TLS context means no session, and nothing is reported here.
    auto ctx = imap::make_tls_context();
    if (!ctx) return nullptr;
    // Always port 993 on kHost, whatever a MailConfig says. This session exists only to set up and
    // check server state.
    auto stream = imap::open_tls(ctx.value(), kHost, 993);
    if (!stream) {
        ADD_FAILURE() << stream.error().text();
        return nullptr;
    }
    // The session takes ownership of the stream.
    auto s = std::make_unique<ImapSession>(std::move(stream).value());
    // The server greeting must be consumed before any tagged command is sent.
    if (auto g = s->read_greeting(); !g) {
        ADD_FAILURE() << g.error().text();
        return nullptr;
    }
    // Address and password go as IMAP strings, not atoms, so the quote and backslash in the
    // password reach the server intact.
    auto login = s->run({imap::atom("LOGIN"), imap::str(a.address), imap::str(a.password)}, true);
    if (!login) {
        if (report) ADD_FAILURE() << login.error().text();
        return nullptr;
    }
    return s;
}

// Flags are passed as an atom and so go out as written; the C++ text "(\\Seen)" sends (\Seen). The
// message goes as a literal, so CRLFs and any bytes reach the server unchanged. A failed ASSERT
// here ends only this helper, not the calling test.
void append(ImapSession& s, const std::string& folder, const std::string& message,
            const std::string& flags = "()") {
    auto r = s.run({imap::atom("APPEND"), imap::str(folder), imap::atom(flags),
                    imap::literal(message)});
    ASSERT_TRUE(r) << r.error().text();
}

// Runs LIST "" "*" and keeps the third item (the mailbox name) of each untagged LIST reply that
// has exactly three. A failed command gives an empty list. Sorting makes comparisons independent
// of server order.
std::vector<std::string> mailbox_names(ImapSession& s) {
    auto r = s.run({imap::atom("LIST"), imap::str(""), imap::str("*")});
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& resp : r.value().untagged)
        if (resp.name == "LIST" && resp.data.size() == 3) out.emplace_back(*resp.data[2].string());
    std::sort(out.begin(), out.end());
    return out;
}

// Inserts '\r' before each '\n' not already preceded by one. For example, "a\nb\r\n" becomes
// "a\r\nb\r\n", and running it twice changes nothing.
std::string crlf(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// The subject is reused in the Message-ID and the body. The Date 10:00 at +0900 is expected to
// show as 01:00 UTC.
std::string simple_message(const std::string& subject, const std::string& from = "Sender <s@x.test>") {
    return crlf("From: " + from + "\nTo: t@example.test\nSubject: " + subject +
                "\nDate: Tue, 1 Aug 2023 10:00:00 +0900\nMessage-ID: <" + subject +
                "@x.test>\n\nbody of " + subject + "\n");
}

// ---- real-world shapes ----

const std::string kAlternative = crlf(R"(From: =?UTF-8?B?7JWI64WV?= <hello@x.test>
To: t@example.test
Subject: =?UTF-8?B?7ZWc6riAIOygnOuqqQ==?=
Date: Wed, 02 Aug 2023 09:15:00 +0000
Message-ID: <alt-1@x.test>
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="b1"

--b1
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 8bit

Plain 본문
--b1
Content-Type: text/html; charset=utf-8

<html><body><p>HTML 본문</p></body></html>
--b1--
)");

// Outer mixed part holding an alternative text pair, a PNG attachment, and a nested mixed part.
// That nested part holds a PDF with only a Content-Type name, plus an octet-stream whose
// attachment disposition has no filename. RealWorldMessages expects exactly these three
// attachments, in this order.
const std::string kNestedMixed = crlf(R"(From: a@x.test
Subject: nested
Message-ID: <nested@x.test>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="outer"

--outer
Content-Type: multipart/alternative; boundary="inner"

--inner
Content-Type: text/plain; charset=us-ascii

see attachments
--inner
Content-Type: text/html; charset=us-ascii

<p>see <b>attachments</b></p>
--inner--
--outer
Content-Type: image/png
Content-Disposition: attachment; filename="pic.png"
Content-Transfer-Encoding: base64

AAF/gP8=
--outer
Content-Type: multipart/mixed; boundary="deep"

--deep
Content-Type: application/pdf; name="a.pdf"
Content-Transfer-Encoding: base64

JVBERi0=
--deep
Content-Type: application/octet-stream
Content-Disposition: attachment
Content-Transfer-Encoding: base64

AQID
--deep--
--outer--
)");

// Header encoded words and an 8bit body all in EUC-KR. The test expects the client's UTF-8 reading
// of them.
const std::string kEucKr = crlf(
    "From: =?EUC-KR?B?vsiz58fPvLy/5A==?= <kr@x.test>\n"
    "Subject: =?EUC-KR?B?x9Gxub7uIMGmuPE=?=\n"
    "Message-ID: <euckr@x.test>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=euc-kr\n"
    "Content-Transfer-Encoding: 8bit\n\n"
    "\xbe\xc8\xb3\xe7\xc7\xcf\xbc\xbc\xbf\xe4 \xba\xbb\xb9\xae\xc0\xd4\xb4\xcf\xb4\xd9\n");

// Quoted-printable Latin-1 body and a Q-encoded subject. RealWorldMessages checks both the plain
// text and the HTML derived from it.
const std::string kLatin1 = crlf(R"(From: latin@x.test
Subject: =?ISO-8859-1?Q?caf=E9?=
MIME-Version: 1.0
Content-Type: text/plain; charset=ISO-8859-1
Content-Transfer-Encoding: quoted-printable

Un caf=E9 cr=E8me, s'il vous pla=EEt.
)");

// Only an HTML part, with title, style and script. The test expects a text body made from the HTML
// with those dropped and entities decoded.
const std::string kHtmlOnly = crlf(R"(From: html@x.test
Subject: html only
MIME-Version: 1.0
Content-Type: text/html; charset=utf-8

<html><head><title>T</title><style>p{color:red}</style></head>
<body><script>alert(1)</script><p>First &amp; line</p><div>Second<br>Third</div></body></html>
)");

// The attachment's filename is given only in RFC 2231 extended form: charset, empty language, and
// percent-encoded bytes.
const std::string kRfc2231 = crlf(R"(From: files@x.test
Subject: rfc2231
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="z"

--z
Content-Type: text/plain; charset=utf-8

file attached
--z
Content-Type: text/plain; charset=utf-8
Content-Disposition: attachment; filename*=UTF-8''%ED%95%9C%EA%B8%80.txt

hi
--z--
)");

// Collects everything the project logger writes while an instance lives. out_ is declared before
// sink_, so the stream exists before the sink that writes to it is built. The destructor detaches
// the sink, so each capture covers just its own scope.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        velmorind::log::sink()->add_sink(sink_);
    }
    ~LogCapture() { velmorind::log::sink()->remove_sink(sink_); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Fixture giving each test a freshly created account. Missing mail servers fail the test rather
// than skip it.
class Dovecot : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_FAIL returns from SetUp, so the test body does not run and no account is made.
        if (!velmorind::test::have_mail_servers()) GTEST_FAIL() << velmorind::test::kNeedServers;
        account = fresh_account();
    }
    // Returns the client even when connect failed. The EXPECT records the failure, and later calls
    // then report that there is no connection.
    ImapClient connected() {
        ImapClient c(config_for(account));
        auto r = c.connect(account.password);
        EXPECT_TRUE(r) << r.error().long_form();
        return c;
    }

    // The message corpus (see message_corpus_test.cpp) APPENDed to INBOX and listed through the
    // client, with Python's reading of each file. A caller stops on HasFatalFailure().
    struct ListedCorpus {
        std::vector<std::filesystem::path> files;  // in the order appended: UID i + 1 is files[i]
        // A JSON object keyed by each file's path string, looked up with at() below.
        nlohmann::json reference;
        std::vector<MailHeader> headers;  // newest first
    };
    // Appends every corpus file to INBOX of the fresh account, in order, so UID i + 1 matches
    // files[i]. It then lists them all with one get_mail_list call whose count equals the file
    // count. The client is an out-parameter because ASSERTs in this void helper can only return
    // from it.
    void list_corpus(std::optional<ImapClient>& client, ListedCorpus& out) {
        out.files = test_corpus::corpus_files();
        // At least 100 files are required.
        ASSERT_GE(out.files.size(), 100u) << "corpus packages missing: run scripts/install-deps.sh";
        out.reference = test_corpus::python_reference(out.files);
        ASSERT_TRUE(out.reference.is_object());
        auto raw = raw_session(account);
        ASSERT_TRUE(raw);
        for (const auto& file : out.files) append(*raw, "INBOX", test_corpus::file_bytes(file));
        client.emplace(connected());
        auto headers = client->get_mail_list("INBOX", 0, static_cast<std::uint32_t>(out.files.size()));
        ASSERT_TRUE(headers) << headers.error().long_form();
        ASSERT_EQ(headers.value().size(), out.files.size());
        out.headers = std::move(headers).value();
    }

    // Filled by SetUp, once per test.
    Account account;
};

// The address of a sender as the list shows it ("Name <address>" or "address"); nothing for
// a message without one.
nlohmann::json address_of(const std::string& shown) {
    // JSON null, so a missing sender compares equal to Python's None.
    if (shown.empty()) return nullptr;
    // The last " <" is taken, so a display name that itself contains " <" still splits correctly.
    // For "Name <a@b>" (length 10), open is 4, and substr(6, 3) gives "a@b".
    const std::size_t open = shown.rfind(" <");
    // Text not ending in '>', or without " <", is already a bare address.
    if (shown.back() != '>' || open == std::string::npos) return shown;
    return shown.substr(open + 2, shown.size() - open - 3);
}

}  // namespace

// The log must show the address in quotes and never any part of the password. A second logout with
// no session still succeeds.
TEST_F(Dovecot, ConnectLogsInAndLogoutEndsTheSession) {
    LogCapture logs;
    ImapClient client = connected();
    EXPECT_TRUE(client.has_session());
    EXPECT_NE(logs.text().find("IMAP 연결 성공: \"" + account.address + "\""), std::string::npos);
    EXPECT_EQ(logs.text().find("with\\quote"), std::string::npos);
    EXPECT_TRUE(client.logout());
    EXPECT_FALSE(client.has_session());
    EXPECT_TRUE(client.logout());
}

// The client goes out of scope without an explicit logout. The loop then waits up to about five
// seconds for Dovecot's raw input log (the .in files) to show the LOGOUT.
TEST_F(Dovecot, DiscardingAConnectedClientLogsOut) {
    { ImapClient client = connected(); }
    // Dovecot's raw log of this account's commands.
    std::string all;
    std::string dir = mail_env("VM_TEST_DIR") + "/rawlog/" + account.address;
    // Each pass rereads every file from scratch, since the log may still be growing.
    for (int i = 0; i < 50 && all.find("LOGOUT") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        all.clear();
        if (!std::filesystem::exists(dir)) continue;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.path().extension() != ".in") continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            all += s.str();
        }
    }
    // The leading space matches the command after its tag.
    EXPECT_NE(all.find(" LOGOUT"), std::string::npos) << all;
}

// A rejected login yields an error whose display starts with the login-failure prefix followed by
// the server's NO text. The password and the LOGIN command must not appear in it, and it has no
// chained causes.
TEST_F(Dovecot, WrongPasswordIsALoginFailureWithTheServerText) {
    ImapClient client(config_for(account));
    auto r = client.connect("not-the-password");
    ASSERT_FALSE(r);
    const std::string text = r.error().display();
    EXPECT_EQ(text.rfind("로그인 실패: No(\"", 0), 0u) << text;
    EXPECT_NE(text.find("[AUTHENTICATIONFAILED]"), std::string::npos) << text;
    EXPECT_EQ(text.find("not-the-password"), std::string::npos);
    EXPECT_EQ(text.find("LOGIN"), std::string::npos);
    EXPECT_TRUE(r.error().causes().empty());
    EXPECT_FALSE(client.has_session());
}

// Port 1 refuses the connection, and the .invalid domain never resolves. Both show the same short
// message, with the detail only in long_form.
TEST_F(Dovecot, UnreachableServerAndUnknownCaKeepTheOlderSession) {
    ImapClient unreachable(config_for(account, 1));
    auto r = unreachable.connect(account.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "IMAP 서버 연결 실패");
    MailConfig nowhere = config_for(account);
    nowhere.imap_server = "no-such-host.invalid";
    auto unresolved = ImapClient(nowhere).connect(account.password);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().display(), "IMAP 서버 연결 실패");
    EXPECT_NE(unresolved.error().long_form().find("failed to resolve"), std::string::npos);

    // The second half reconnects an already connected client through a trust store that lacks the
    // test CA.
    ImapClient client = connected();
    // A trust store without the test CA: the same server is now an unknown issuer.
    std::string empty = mail_env("VM_TEST_DIR") + "/imap-empty-ca.pem";
    // An empty PEM file, used below as both the CA file and the CA directory.
    std::ofstream(empty) << "";
    const char* old = std::getenv("SSL_CERT_FILE");
    std::string saved = old ? old : "";
    // OpenSSL's default verify paths read these variables, so the next handshake finds no issuer.
    setenv("SSL_CERT_FILE", empty.c_str(), 1);
    setenv("SSL_CERT_DIR", empty.c_str(), 1);
    auto again = client.connect(account.password);
    // Restored before the ASSERT below, so a failure there cannot leave the process without its CA
    // file.
    if (old) setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "IMAP 서버 연결 실패");
    EXPECT_NE(again.error().long_form().find("unable to get local issuer certificate"),
              std::string::npos)
        << again.error().long_form();
    // The failed reconnect must leave the earlier session in place and usable.
    EXPECT_TRUE(client.has_session());
    auto folders = client.list_folders();
    EXPECT_TRUE(folders) << folders.error().long_form();
}

// A client that never connected returns the same not-connected error from every operation. Calling
// .error() here relies on each of them failing.
TEST_F(Dovecot, EveryOperationNeedsASession) {
    ImapClient client(config_for(account));
    std::vector<MailError> errors;
    errors.push_back(client.list_folders().error());
    errors.push_back(client.ensure_default_folders().error());
    errors.push_back(client.get_mail_list("INBOX", 0, 50).error());
    errors.push_back(client.get_mail("INBOX", 1).error());
    errors.push_back(client.mark_as_read("INBOX", 1).error());
    errors.push_back(client.move_mail("INBOX", 1, "Trash").error());
    errors.push_back(client.delete_mail("INBOX", 1).error());
    errors.push_back(client.search("INBOX", "x").error());
    errors.push_back(client.save_to_sent("x").error());
    for (const auto& e : errors) EXPECT_EQ(e, MailError::message("연결되지 않음"));
}

// Archive is created before the defaults. The expected order puts INBOX and the defaults first and
// Archive last, so the list is not alphabetical.
TEST_F(Dovecot, DefaultFoldersAndTheSortedFolderList) {
    auto raw = raw_session(account);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->run({imap::atom("CREATE"), imap::str("Archive")}));
    append(*raw, "INBOX", simple_message("one"));
    append(*raw, "INBOX", simple_message("two"), "(\\Seen)");
    append(*raw, "INBOX", simple_message("three"));

    ImapClient client = connected();
    ASSERT_TRUE(client.ensure_default_folders());
    auto folders = client.list_folders();
    ASSERT_TRUE(folders) << folders.error().long_form();
    std::vector<std::string> names;
    for (const auto& f : folders.value()) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Sent", "Drafts", "Trash", "Spam", "Archive"}));
    // The 2 and 3 match the three appended messages, one of them already \Seen.
    EXPECT_EQ(folders.value()[0], (FolderInfo{"INBOX", "INBOX", 2, 3}));
    EXPECT_EQ(folders.value()[1], (FolderInfo{"Sent", "Sent", 0, 0}));
    // A second run finds them all and creates nothing.
    LogCapture logs;
    ASSERT_TRUE(client.ensure_default_folders());
    // The captured log must lack that word. So the second run creates no folder.
    EXPECT_EQ(logs.text().find("생성"), std::string::npos);
}

// 120 appended messages get UIDs 1 to 120. Each case gives the FETCH set the client logs and the
// expected list, which comes newest first.
TEST_F(Dovecot, MessageListRanges) {
    auto raw = raw_session(account);
    ASSERT_TRUE(raw);
    for (int i = 1; i <= 120; ++i) append(*raw, "INBOX", simple_message("m" + std::to_string(i)));
    ImapClient client = connected();
    struct Case {
        std::uint32_t start, count;
        std::string set;  // "" for no FETCH
        std::uint32_t first_uid, last_uid;
        std::size_t size;
    };
    // As the table shows, start 0 takes the newest count messages (0, 50 gives 71:120). A positive
    // start is the lowest number, clamped to the total (200, 50 gives 120:120). Count 0 or an end
    // below the start fetches nothing.
    const Case cases[] = {
        {0, 50, "71:120", 120, 71, 50},      {1, 50, "1:50", 50, 1, 50},
        {100, 50, "100:120", 120, 100, 21},  {200, 50, "120:120", 120, 120, 1},
        {0, 0, "", 0, 0, 0},                 {5, 0, "", 0, 0, 0},
        {5, 4294967295u, "", 0, 0, 0},       {0, 500, "1:120", 120, 1, 120},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        auto r = client.get_mail_list("INBOX", c.start, c.count);
        ASSERT_TRUE(r) << r.error().long_form();
        const auto& list = r.value();
        ASSERT_EQ(list.size(), c.size) << c.start << "/" << c.count;
        // The log line must match the set exactly, up to its newline.
        if (c.size) {
            EXPECT_EQ(list.front().uid, c.first_uid);
            EXPECT_EQ(list.back().uid, c.last_uid);
            EXPECT_NE(logs.text().find("메일 헤더 조회 범위: " + c.set + "\n"), std::string::npos);
        } else {
            EXPECT_EQ(logs.text().find("메일 헤더 조회 범위"), std::string::npos);
        }
    }
    {
        LogCapture logs;
        ASSERT_TRUE(client.get_mail_list("INBOX", 5, 0));
        // The logged end is start + count - 1. For start 5 and count 0 that is 4, below the start,
        // so no FETCH is sent.
        EXPECT_NE(logs.text().find("요청한 범위에 메일이 없습니다 (start: 5, end: 4, total: 120)"),
                  std::string::npos)
            << logs.text();
    }
    auto page = client.get_mail_list("INBOX", 0, 1);
    ASSERT_TRUE(page);
    const MailHeader& h = page.value()[0];
    EXPECT_EQ(h.subject, "m120");
    EXPECT_EQ(h.from, "Sender <s@x.test>");
    // 10:00 at +0900 is 01:00 UTC.
    EXPECT_EQ(format_date_time(*h.date), "2023-08-01T01:00:00Z");
    // Listing must not mark messages read.
    EXPECT_FALSE(h.is_read);
    // An empty folder and a missing one.
    ASSERT_TRUE(raw->run({imap::atom("CREATE"), imap::str("Empty")}));
    auto empty = client.get_mail_list("Empty", 0, 50);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.value().empty());
    auto missing = client.get_mail_list("No such folder", 0, 50);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "폴더 선택 실패");
    // The server's NO reply is kept as the error's cause.
    EXPECT_NE(missing.error().long_form().find("Caused by:\n    NO "), std::string::npos)
        << missing.error().long_form();
}

// UIDs 1 to 6 follow the append order, and the list is newest first. So index 5 is UID 1
// (kAlternative), index 3 is UID 3 (kEucKr) and index 2 is UID 4 (kLatin1).
TEST_F(Dovecot, RealWorldMessages) {
    auto raw = raw_session(account);
    ASSERT_TRUE(raw);
    for (const auto* m : {&kAlternative, &kNestedMixed, &kEucKr, &kLatin1, &kHtmlOnly, &kRfc2231})
        append(*raw, "INBOX", *m);
    ImapClient client = connected();

    auto headers = client.get_mail_list("INBOX", 0, 50);
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers.value().size(), 6u);
    EXPECT_EQ(headers.value()[5].from, "안녕 <hello@x.test>");
    EXPECT_EQ(headers.value()[5].subject, "한글 제목");
    EXPECT_EQ(headers.value()[3].subject, "한국어 제목");
    EXPECT_EQ(headers.value()[3].from, "안녕하세요 <kr@x.test>");
    EXPECT_EQ(headers.value()[2].subject, "café");

    auto alt = client.get_mail("INBOX", 1);
    ASSERT_TRUE(alt) << alt.error().long_form();
    // The detail view shows the bare address, while the list shows "Name <address>".
    EXPECT_EQ(alt.value().from, "hello@x.test");
    EXPECT_EQ(alt.value().subject, "한글 제목");
    // Stored without the angle brackets.
    EXPECT_EQ(alt.value().message_id, "alt-1@x.test");
    // No trailing CRLF: the line break before a MIME boundary belongs to the boundary.
    EXPECT_EQ(alt.value().body_text, "Plain 본문");
    EXPECT_NE(alt.value().body_html->find("<p>HTML 본문</p>"), std::string::npos);
    EXPECT_TRUE(alt.value().attachments.empty());
    EXPECT_TRUE(alt.value().is_read);  // BODY[] set \Seen
    EXPECT_EQ(format_date_time(*alt.value().date), "2023-08-02T09:15:00Z");

    auto nested = client.get_mail("INBOX", 2);
    ASSERT_TRUE(nested) << nested.error().long_form();
    EXPECT_EQ(nested.value().body_text, "see attachments");
    ASSERT_EQ(nested.value().attachments.size(), 3u);
    const auto& at = nested.value().attachments;
    // The content type keeps only the major type, and size is the decoded length, here 5 bytes.
    EXPECT_EQ(at[0], (Attachment{"pic.png", "image", 5, std::vector<std::uint8_t>{0, 1, 127, 128, 255}}));
    EXPECT_EQ(at[1].filename, "a.pdf");
    EXPECT_EQ(at[1].content_type, "application");
    EXPECT_EQ(at[1].data, (std::vector<std::uint8_t>{'%', 'P', 'D', 'F', '-'}));
    // A part with an attachment disposition but no filename is named "unknown".
    EXPECT_EQ(at[2].filename, "unknown");
    EXPECT_EQ(at[2].size, 3u);

    auto kr = client.get_mail("INBOX", 3);
    ASSERT_TRUE(kr);
    // A single-part body keeps its final CRLF, unlike the multipart bodies above.
    EXPECT_EQ(kr.value().body_text, "안녕하세요 본문입니다\r\n");
    EXPECT_EQ(kr.value().from, "kr@x.test");

    auto latin = client.get_mail("INBOX", 4);
    ASSERT_TRUE(latin);
    EXPECT_EQ(latin.value().body_text, "Un café crème, s'il vous plaît.\r\n");
    // The HTML is made from the plain text: the apostrophe is escaped and each line ends in <br>.
    EXPECT_EQ(latin.value().body_html, "Un café crème, s&#39;il vous plaît.<br>\n");

    auto html = client.get_mail("INBOX", 5);
    ASSERT_TRUE(html);
    EXPECT_EQ(html.value().body_text, "First & line\nSecond\nThird");
    EXPECT_NE(html.value().body_html->find("<script>"), std::string::npos);  // kept as sent

    auto rfc2231 = client.get_mail("INBOX", 6);
    ASSERT_TRUE(rfc2231);
    ASSERT_EQ(rfc2231.value().attachments.size(), 1u);
    EXPECT_EQ(rfc2231.value().attachments[0].filename, "한글.txt");
    EXPECT_EQ(rfc2231.value().attachments[0].content_type, "text");
    EXPECT_EQ(rfc2231.value().body_text, "file attached");

    // No message with UID 999 exists.
    auto none = client.get_mail("INBOX", 999);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "메일을 찾을 수 없음");
}

// Message 1's subject holds a quote and a backslash. Message 3 has only an encoded sender and
// subject. Message 4 already carries \Deleted. Message 5 is the one moved.
TEST_F(Dovecot, MarkMoveDeleteSearchAndSent) {
    auto raw = raw_session(account);
    ASSERT_TRUE(raw);
    append(*raw, "INBOX", simple_message("say \"hi\" \\ there"));
    append(*raw, "INBOX", simple_message("plain"));
    append(*raw, "INBOX", crlf("From: =?UTF-8?B?7ZmN6ri464+Z?= <gd@x.test>\nSubject: "
                               "=?UTF-8?B?7ZWc6riAIOygnOuqqQ==?=\n\nx\n"));
    append(*raw, "INBOX", simple_message("gone"), "(\\Deleted)");
    append(*raw, "INBOX", simple_message("moving"));
    ImapClient client = connected();
    ASSERT_TRUE(client.ensure_default_folders());

    struct Query {
        std::string q;
        std::vector<std::uint32_t> uids;
    };
    // "PLAIN" finds "plain", so the search ignores case. Both Korean queries find UID 3 through
    // its decoded subject and sender. UID 4 matches the sender although flagged \Deleted, since it
    // has not yet been expunged.
    const Query queries[] = {
        {"say \"hi\" \\", {1}},  {"PLAIN", {2}},       {"한글", {3}},
        {"홍길동", {3}},          {"nothing-matches", {}}, {"s@x.test", {1, 2, 4, 5}},
    };
    for (const auto& q : queries) {
        auto r = client.search("INBOX", q.q);
        ASSERT_TRUE(r) << q.q << r.error().long_form();
        auto got = r.value();
        // Sorted, so the order the server returns UIDs does not matter.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, q.uids) << q.q;
    }

    ASSERT_TRUE(client.mark_as_read("INBOX", 2));
    // Marking an already read message again must still succeed.
    ASSERT_TRUE(client.mark_as_read("INBOX", 2));
    auto list = client.get_mail_list("INBOX", 0, 50);
    ASSERT_TRUE(list);
    // Only UID 2 is read, so searching marked nothing.
    for (const auto& h : list.value()) EXPECT_EQ(h.is_read, h.uid == 2) << h.uid;

    ASSERT_TRUE(client.move_mail("INBOX", 5, "Trash"));
    auto trash = client.get_mail_list("Trash", 0, 50);
    ASSERT_TRUE(trash);
    ASSERT_EQ(trash.value().size(), 1u);
    EXPECT_EQ(trash.value()[0].subject, "moving");
    auto bad_move = client.move_mail("INBOX", 1, "No such folder");
    ASSERT_FALSE(bad_move);
    EXPECT_EQ(bad_move.error().display(), "메일 이동 실패");

    // Deleting 1 also removes 4, which already carried \Deleted.
    ASSERT_TRUE(client.delete_mail("INBOX", 1));
    auto left = client.get_mail_list("INBOX", 0, 50);
    ASSERT_TRUE(left);
    std::set<std::uint32_t> uids;
    for (const auto& h : left.value()) uids.insert(h.uid);
    EXPECT_EQ(uids, (std::set<std::uint32_t>{2, 3}));

    // The \x01 byte checks that the Sent copy is stored byte for byte.
    const std::string message = crlf("From: me@example.test\nSubject: sent copy\n\nbinary-ish \x01 text\n");
    LogCapture logs;
    ASSERT_TRUE(client.save_to_sent(message));
    EXPECT_NE(logs.text().find("보낸편지함에 메일 저장: \"Sent\"\n"), std::string::npos);
    auto s = raw_session(account);
    ASSERT_TRUE(s->run({imap::atom("SELECT"), imap::str("Sent")}));
    // The whole command goes as one atom, sent as written. PEEK keeps \Seen unset.
    auto fetched = s->run({imap::atom("UID FETCH 1 (BODY.PEEK[])")});
    ASSERT_TRUE(fetched);
    ASSERT_FALSE(fetched.value().untagged.empty());
    EXPECT_EQ(fetched.value().untagged[0].fetch_item("BODY[]")->text, message);
}

// Each string carries a CRLF followed by a tagged or untagged CREATE. Each is passed as a folder,
// a move target, search text, a password and a user name. The results of the move and search calls
// are ignored. The check is that afterwards no mailbox beyond INBOX exists and the client still
// works.
TEST_F(Dovecot, OutsideTextNeverBecomesACommand) {
    ImapClient client = connected();
    // The explicit length keeps the embedded NUL, which the const char* constructor would stop at.
    const std::string evil[] = {
        "x\r\nA900 CREATE Injected1\r\n",
        "x\" \"y\r\nA901 CREATE Injected2",
        "\\\"\r\n* CREATE Injected3\n",
        std::string("nul\0\r\nA902 CREATE Injected4", 26),
        "한글\r\nA903 CREATE Injected5",
    };
    for (const auto& e : evil) {
        EXPECT_FALSE(client.get_mail_list(e, 0, 50));
        (void)client.move_mail("INBOX", 1, e);
        (void)client.search("INBOX", e);
        ImapClient other(config_for(account));
        EXPECT_FALSE(other.connect(e));
        MailConfig cfg = config_for(account);
        cfg.username = e;
        ImapClient bad_user(cfg);
        EXPECT_FALSE(bad_user.connect(account.password));
    }
    auto folders = client.list_folders();
    ASSERT_TRUE(folders) << folders.error().long_form();
    auto raw = raw_session(account);
    ASSERT_TRUE(raw);
    // This test never calls ensure_default_folders, so INBOX alone is expected.
    EXPECT_EQ(mailbox_names(*raw), std::vector<std::string>{"INBOX"});
}

// The message corpus (see message_corpus_test.cpp) through the server: APPEND, the list from
// the envelopes, then each message fetched, held against Python's reading of the same file.
TEST_F(Dovecot, MessageCorpusThroughTheServer) {
    // A subject folded with tabs: Dovecot's envelope has spaces where the tabs were, and the
    // client shows what the server says (senders where it does so are listed with the corpus).
    const test_corpus::Differences kServerSays = {
        {"data/msg_27.txt", {{"subject", "tabs as spaces"}}},
        {"flufl.bounce/dsn_14.txt", {{"subject", "tabs as spaces"}}},
        {"flufl.bounce/groupwise_01.txt", {{"subject", "tabs as spaces"}}},
        {"flufl.bounce/microsoft_02.txt", {{"subject", "tabs as spaces"}}},
        {"flufl.bounce/simple_07.txt", {{"subject", "tabs as spaces"}}},
        {"flufl.bounce/simple_11.txt", {{"subject", "tabs as spaces"}}},
        {"flufl.bounce/simple_20.txt", {{"subject", "tabs as spaces"}}},
        // "Vuille  - (PO28169)": the envelope has one space where the header has two.
        {"flufl.bounce/groupwise_03.txt", {{"subject", "two spaces as one"}}},
    };
    // Empty until list_corpus connects it after the appends.
    std::optional<ImapClient> client;
    ListedCorpus corpus;
    list_corpus(client, corpus);
    // An ASSERT inside list_corpus ends only that helper, so the test checks here and stops.
    if (HasFatalFailure()) return;
    const auto& files = corpus.files;
    const auto count = static_cast<std::uint32_t>(files.size());

    std::set<std::string> seen;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto& file = files[i];
        const std::string name = test_corpus::short_name(file);
        SCOPED_TRACE(name);
        // The list is newest first, so file i sits at count - 1 - i.
        const MailHeader& header = corpus.headers[count - 1 - i];
        ASSERT_EQ(header.uid, i + 1);
        auto detail = client->get_mail("INBOX", i + 1);
        ASSERT_TRUE(detail) << detail.error().long_form();
        // Null stands for absent, as in Python's reading. body records only whether a text body
        // was found. Each attachment is compared by its hashes.
        nlohmann::json mine = {{"subject", nullptr}, {"from", nullptr}, {"date", nullptr},
                               {"body", detail.value().body_text.has_value()},
                               {"attachments", nlohmann::json::array()}};
        // An absent envelope item reads as empty text here; Python has nothing.
        if (!header.subject.empty()) mine["subject"] = header.subject;
        // A sender reading just "@" also counts as no sender.
        if (!detail.value().from.empty() && detail.value().from != "@") mine["from"] = detail.value().from;
        if (header.date) mine["date"] = format_date_time(*header.date);
        for (const Attachment& a : detail.value().attachments)
            mine["attachments"].push_back(test_corpus::attachment_hashes(a.data.value_or(std::vector<std::uint8_t>{})));
        // The known server differences are allowed here. seen then goes to expect_all_listed_seen,
        // which checks it against that same list.
        test_corpus::expect_agrees(name, mine, corpus.reference.at(file.string()), seen, kServerSays);
    }
    test_corpus::expect_all_listed_seen(seen, kServerSays);
}

// The sender column of the corpus as the list shows it: the server's ENVELOPE and our reading
// of it, each sender's address held against Python's email package reading the same file.
// Where Dovecot's envelope gives a sender otherwise, tests/support/message_corpus.cpp lists it.
TEST_F(Dovecot, MessageCorpusSenderAgreesWithPythonsEmailPackage) {
    // Only the sender column is compared.
    const test_corpus::Columns kColumns = {"from"};
    std::optional<ImapClient> client;
    ListedCorpus corpus;
    list_corpus(client, corpus);
    if (HasFatalFailure()) return;
    const auto count = static_cast<std::uint32_t>(corpus.files.size());

    std::set<std::string> seen;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string name = test_corpus::short_name(corpus.files[i]);
        SCOPED_TRACE(name);
        const MailHeader& header = corpus.headers[count - 1 - i];
        ASSERT_EQ(header.uid, i + 1);
        // address_of drops the display name, so just the address is held against Python's.
        const nlohmann::json mine = {{"from", address_of(header.from)}};
        const nlohmann::json& theirs = corpus.reference.at(corpus.files[i].string());
        // No allowed differences are passed here, only the single column.
        test_corpus::expect_agrees(name, mine, theirs, seen, {}, kColumns);
    }
    test_corpus::expect_all_listed_seen(seen, {}, kColumns);
}
