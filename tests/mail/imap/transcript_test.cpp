// ImapClient against the scripted TLS server, for what needs a real socket, real TLS or real
// time: host-name checks, a stalled connect, silence within a command, a LOGOUT never answered.
// Every other scripted dialog runs in memory (imap_dialog_test.cpp).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <netinet/in.h>
#include <sys/socket.h>

#include "mail/imap/client.hpp"
#include "mail/imap/connection.hpp"
#include "support/imap_dialog.hpp"
#include "support/imap_fake_server.hpp"
#include "support/imap_time_limits.hpp"
#include "support/silent_listener.hpp"

using namespace velmorind::mail;
using velmorind::test::Dialog;
using velmorind::test::FakeImapServer;

namespace {

MailConfig config_for(std::uint16_t port, const std::string& host = "mail.example.test") {
    MailConfig c;
    c.email = "alice@example.test";
    c.username = "alice@example.test";
    c.imap_server = host;
    c.smtp_server = host;
    c.imap_port = port;
    return c;
}

class Transcript : public ::testing::Test {
protected:
    void SetUp() override {
        if (!velmorind::test::have_mail_servers()) GTEST_FAIL() << velmorind::test::kNeedServers;
    }
};

const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1 MOVE] fake ready";
// Servers list their capabilities in the login answer; the client then asks nothing more.
const std::string kLoggedIn = "A1 OK [CAPABILITY IMAP4rev1 MOVE] Logged in";

using velmorind::test::ShortTimeLimits;
using velmorind::test::SilentListener;

bool timed_out(const MailError& e) { return e.long_form().find("timed out") != std::string::npos; }


}  // namespace

TEST_F(Transcript, WrongHostNameIsRefused) {
    Dialog d;
    d.s(kGreeting);
    FakeImapServer server(d.script);
    ASSERT_TRUE(server.started());
    ImapClient client(config_for(server.port(), velmorind::test::mail_env("VM_TEST_WRONG_HOST")));
    auto r = client.connect("pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "IMAP 서버 연결 실패");
    EXPECT_NE(r.error().long_form().find("hostname mismatch"), std::string::npos)
        << r.error().long_form();
    EXPECT_EQ(server.finish(), "");
}

// A certificate from the test CA for a name the client does not ask for. Needs the CA's key,
// which the server wrapper keeps beside its certificate; empty when it cannot be made.
std::pair<std::string, std::string> other_name_certificate() {
    const std::string ca = velmorind::test::mail_env("VM_TEST_CA_CERT");
    const std::string ca_key = ca.substr(0, ca.rfind('.')) + ".key";
    if (!std::filesystem::exists(ca_key)) return {};
    const std::string dir = velmorind::test::mail_env("VM_TEST_DIR");
    const std::string tag = std::to_string(::getpid());
    const std::string cert = dir + "/other-" + tag + ".crt", key = dir + "/other-" + tag + ".key";
    const std::string ext = dir + "/other-" + tag + ".ext";
    std::ofstream(ext) << "subjectAltName=DNS:other.example.test\n";
    const std::string cmd =
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
        "/CN=other.example.test -keyout '" + key + "' 2>/dev/null | openssl x509 -req -days 1 "
        "-CA '" + ca + "' -CAkey '" + ca_key + "' -CAcreateserial -CAserial '" + dir + "/other-" +
        tag + ".srl' -extfile '" + ext + "' -out '" + cert + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return {cert, key};
}

TEST_F(Transcript, WrongHostNameLeavesTheOlderSessionUsable) {
    auto [cert, key] = other_name_certificate();
    if (cert.empty()) GTEST_SKIP() << "no test CA key to sign a certificate with";
    Dialog d;
    d.s(kGreeting)
        .c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
        .c("A2 LIST \"\" \"*\"").s("* LIST () \"/\" INBOX").s("A2 OK")
        .c("A3 EXAMINE \"INBOX\"").s("* 0 EXISTS").s("A3 OK")
        .c("A4 UID SEARCH UNSEEN").s("* SEARCH").s("A4 OK")
        .c("A5 LOGOUT").s("A5 OK")
        .next_connection()
        .raw("CERT: " + cert + " " + key)
        .s(kGreeting);
    FakeImapServer server(d.script);
    ASSERT_TRUE(server.started());
    ImapClient client(config_for(server.port()));
    ASSERT_TRUE(client.connect("pw"));
    auto again = client.connect("pw");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "IMAP 서버 연결 실패");
    EXPECT_NE(again.error().long_form().find("hostname mismatch"), std::string::npos)
        << again.error().long_form();
    auto folders = client.list_folders();
    ASSERT_TRUE(folders) << folders.error().long_form();
    EXPECT_EQ(folders.value(), (std::vector<FolderInfo>{{"INBOX", "INBOX", 0, 0}}));
    EXPECT_TRUE(client.logout());
    EXPECT_EQ(server.finish(), d.expected);
}

TEST_F(Transcript, LogoutOfAStalledOrTricklingServerGivesUp) {
    Dialog stalled;
    stalled.s(kGreeting).c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn).c("A2 LOGOUT");
    // Answers keep coming, each well within the silence limit, but LOGOUT never ends.
    Dialog trickling = stalled;
    for (int i = 0; i < 40; ++i) trickling.raw("SLEEP 0.1").s("* OK still here");
    ShortTimeLimits limits;
    for (const Dialog* d : {&stalled, &trickling}) {
        FakeImapServer server(d->script);
        ASSERT_TRUE(server.started());
        auto begin = std::chrono::steady_clock::now();
        {
            ImapClient client(config_for(server.port()));
            ASSERT_TRUE(client.connect("pw"));
        }  // the destructor's LOGOUT is never answered
        auto waited = std::chrono::steady_clock::now() - begin;
        // Bounded by the logout limit, not by the server (which goes on for 4 s).
        EXPECT_LT(waited, std::chrono::seconds(3));
        EXPECT_EQ(server.finish(), d->expected);
    }
}

TEST_F(Transcript, AServerThatStallsTheConnectEndsItWithinTheLimit) {
    ShortTimeLimits limits;
    SilentListener tcp_only;
    ASSERT_NE(tcp_only.port(), 0);
    {
        ImapClient client(config_for(tcp_only.port()));
        auto r = client.connect("pw");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "IMAP 서버 연결 실패");
        EXPECT_TRUE(timed_out(r.error())) << r.error().long_form();
    }
    struct Case {
        const char* what;
        Dialog dialog;
    };
    Case cases[] = {{"silent after TLS", Dialog{}},
                    {"silent after the greeting", Dialog{}},
                    {"greeting at a trickle", Dialog{}}};
    cases[1].dialog.s(kGreeting).c("A1 LOGIN \"alice@example.test\" \"pw\"");
    cases[2].dialog.raw("TRICKLE 0.05 " + kGreeting + " and a long story to go with it");
    for (auto& c : cases) {
        // The same client tries again on a server that answers: a stalled connect is over.
        c.dialog.next_connection().s(kGreeting).c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
            .c("A2 LOGOUT").s("A2 OK");
        FakeImapServer server(c.dialog.script);
        ASSERT_TRUE(server.started());
        ImapClient client(config_for(server.port()));
        auto r = client.connect("pw");
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(), "IMAP 서버 연결 실패") << c.what;
        EXPECT_TRUE(timed_out(r.error())) << c.what << ": " << r.error().long_form();
        EXPECT_FALSE(client.has_session()) << c.what;
        EXPECT_TRUE(client.connect("pw")) << c.what;
        EXPECT_TRUE(client.logout()) << c.what;
        server.finish();
    }
}

TEST_F(Transcript, SilenceWithinACommandBreaksTheSessionButAFlowingAnswerIsNotCut) {
    ShortTimeLimits limits;
    const std::string body = "Subject: x";
    Dialog d;
    d.s(kGreeting)
        .c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
        .c("A2 SELECT \"INBOX\"").s("* 1 EXISTS").s("A2 OK")
        .c("A3 UID FETCH 8 (FLAGS BODY[] ENVELOPE)")
        // Slower in total than the limit, but never silent for long.
        .raw("TRICKLE 0.02 * 1 FETCH (UID 8 FLAGS (\\Seen) BODY[] {12}")
        .raw("TRICKLE 0.02 " + body)
        .raw("TRICKLE 0.02 )")
        .s("A3 OK")
        // INBOX is still open: no second SELECT
        .c("A4 UID FETCH 8 (FLAGS BODY[] ENVELOPE)")
        .s("* 1 FETCH (UID 8 BODY[] {100}").s("only part of it");  // then nothing
    FakeImapServer server(d.script);
    ASSERT_TRUE(server.started());
    {
        ImapClient client(config_for(server.port()));
        ASSERT_TRUE(client.connect("pw"));
        auto whole = client.get_mail("INBOX", 8);
        ASSERT_TRUE(whole) << whole.error().long_form();
        EXPECT_EQ(whole.value().subject, "");
        auto cut = client.get_mail("INBOX", 8);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().display(), "메일 본문 조회 실패");
        EXPECT_TRUE(timed_out(cut.error())) << cut.error().long_form();
        // Broken as after any I/O error: the next operation fails at once, sending nothing.
        auto folders = client.list_folders();
        ASSERT_FALSE(folders);
        EXPECT_EQ(folders.error().display(), "폴더 목록 조회 실패");
        EXPECT_TRUE(timed_out(folders.error())) << folders.error().long_form();
    }
    EXPECT_EQ(server.finish(), d.expected);
}

