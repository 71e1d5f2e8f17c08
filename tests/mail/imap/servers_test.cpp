// ImapClient's folder rules against each real server of the rig: Dovecot, and Cyrus with
// Debian's settings ("INBOX." prefix, "." separator, alphabetical LIST) and with upstream's
// defaults (no prefix, "/" separator). Each test has a fresh account.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "mail/imap/client.hpp"
#include "mail/imap/connection.hpp"
#include "mail/imap/session.hpp"
#include "mail/imap/mailbox_name.hpp"
#include "support/imap_fake_server.hpp"

using namespace velmorind::mail;
using velmorind::test::mail_env;

namespace {

// Every server of the rig is reached at this one host name and told apart only by port. Both the
// raw session and the ImapClient config use it.
const std::string kHost = "mail.example.test";
const std::string kPassword = "pw";

// One parameter of the suite. Its name also labels the test instances and failure messages.
struct Server {
    const char* name;
    std::uint16_t port;
    // Put before a shown name by create() and full(). For example, "Sent" is created as
    // "INBOX.Sent" on CyrusDebian.
    const char* prefix;  // where the user's folders go
    // Also makes SentCopyGoesToTheFolderMarkedSent skip.
    bool dovecot;        // accounts must be added first
};

std::ostream& operator<<(std::ostream& out, const Server& s) { return out << s.name; }

const Server kServers[] = {
    {"Dovecot", 993, "", true},
    {"CyrusDebian", 3993, "INBOX.", false},
    {"CyrusUpstream", 4993, "", false},
};

// Opens a session of the test's own, apart from ImapClient. It returns nullptr at the first step
// that fails (TLS context, TLS stream, greeting or LOGIN), so SetUp can simply retry.
std::unique_ptr<ImapSession> login(const Server& server, const std::string& user) {
    auto ctx = imap::make_tls_context();
    if (!ctx) return nullptr;
    auto stream = imap::open_tls(ctx.value(), kHost, server.port);
    if (!stream) return nullptr;
    auto s = std::make_unique<ImapSession>(std::move(stream).value());
    if (!s->read_greeting()) return nullptr;
    if (!s->run({imap::atom("LOGIN"), imap::str(user), imap::str(kPassword)}, true)) return nullptr;
    return s;
}

class Servers : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        // A machine without the servers fails here rather than skipping.
        if (!velmorind::test::have_mail_servers()) GTEST_FAIL() << velmorind::test::kNeedServers;
        // The counter is shared by every test in the process. With the pid it makes each account
        // name unique, e.g. "folders-4321-0@…" then "folders-4321-1@…", so no test sees another's
        // folders.
        static int counter = 0;
        user_ = "folders-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "@" +
                mail_env("VM_TEST_DOMAIN");
        if (GetParam().dovecot) {
            std::string cmd = std::string(VELMORIND_SOURCE_DIR) + "/tests/mailserver/add-user.sh '" +
                              user_ + "' '" + kPassword + "'";
            // A nonzero exit from the script fails SetUp before any login is tried.
            ASSERT_EQ(std::system(cmd.c_str()), 0);
        }
        // Retries up to 50 times, 100 ms apart, which gives the server about 5 s to accept the
        // login. The loop ends at the first non-null session.
        for (int i = 0; i < 50 && !(raw_ = login(GetParam(), user_)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(raw_) << "no login on " << GetParam().name;
    }

    // Points ImapClient at the same host, port and account as raw_, so both see the same folders.
    MailConfig config() const {
        MailConfig c;
        c.email = c.username = user_;
        c.imap_server = c.smtp_server = kHost;
        c.imap_port = GetParam().port;
        return c;
    }
    // A folder of the user's own, created by the test side: `shown` is the name as read.
    void create(const std::string& shown, const std::string& extra = "") {
        // The full server-side name is encoded to modified UTF-7 before sending, so `shown` can be
        // "프로젝트" in tests. `extra`, such as "(USE (\\Sent))", goes after the name as one atom.
        std::vector<imap::Arg> args{imap::atom("CREATE"),
                                    imap::str(mailbox::encode_utf7(GetParam().prefix + shown))};
        if (!extra.empty()) args.push_back(imap::atom(extra));
        auto r = raw_->run(args);
        ASSERT_TRUE(r) << r.error().text();
    }
    // Collects the third item of each untagged LIST reply, which is the mailbox name. The names
    // are not decoded, so they can be compared with full() only for ASCII names. Sorting removes
    // the servers' own order. A failed command gives an empty list.
    std::vector<std::string> listed() {
        auto r = raw_->run({imap::atom("LIST"), imap::str(""), imap::str("*")});
        std::vector<std::string> out;
        if (!r) return out;
        for (const auto& resp : r.value().untagged)
            if (resp.name == "LIST" && resp.data.size() >= 3) out.emplace_back(*resp.data[2].string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Returns the number after MESSAGES in the STATUS reply. Callers pass full() names because no
    // prefix is added here.
    std::uint32_t count(const std::string& shown) {
        auto r = raw_->run({imap::atom("STATUS"), imap::str(mailbox::encode_utf7(shown)),
                            imap::atom("(MESSAGES)")});
        // 9999 on any failure, so a broken STATUS shows as a mismatch and never as a zero count.
        if (!r) return 9999;
        for (const auto& resp : r.value().untagged)
            if (resp.name == "STATUS" && resp.data.size() >= 2 && resp.data[1].items.size() >= 2)
                return resp.data[1].items[1].number().value_or(9999);
        return 9999;
    }
    std::string full(const std::string& name) const { return GetParam().prefix + name; }

    std::string user_;
    // Stays logged in for the whole test as the "other session" beside ImapClient's own
    // connection.
    std::unique_ptr<ImapSession> raw_;
};

const std::string kMessage = "From: a@x.test\r\nSubject: copy\r\n\r\nsent text\r\n";

}  // namespace

TEST_P(Servers, FreshAccountGetsItsDefaultFoldersWhereTheServerKeepsThem) {
    {
        // The client lives in this block, so it is gone before listed() reads the folders.
        ImapClient client(config());
        ASSERT_TRUE(client.connect(kPassword));
        ASSERT_TRUE(client.ensure_default_folders());
        ASSERT_TRUE(client.ensure_default_folders());  // the second time creates nothing
    }
    // INBOX carries no prefix, unlike the four defaults. Sorted to match listed().
    std::vector<std::string> want{"INBOX", full("Drafts"), full("Sent"), full("Spam"), full("Trash")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed(), want);
}

TEST_P(Servers, SentCopyLandsInTheRealSentFolder) {
    // "Presentations" contains "sent", so a zero count for it shows the Sent copy was not matched
    // by substring.
    create("Presentations");
    create("Sent");
    ImapClient client(config());
    ASSERT_TRUE(client.connect(kPassword));
    ASSERT_TRUE(client.save_to_sent(kMessage));
    EXPECT_EQ(count(full("Sent")), 1u);
    EXPECT_EQ(count(full("Presentations")), 0u);

    // A Korean-named Sent folder, and no other.
    create("보낸편지함");
    // With Sent deleted, the Korean folder is the only one left. The same connected client must
    // find it on its next save.
    ASSERT_TRUE(raw_->run({imap::atom("DELETE"), imap::str(full("Sent"))}));
    ASSERT_TRUE(client.save_to_sent(kMessage));
    EXPECT_EQ(count(full("보낸편지함")), 1u);
}

TEST_P(Servers, SentCopyGoesToTheFolderMarkedSent) {
    if (GetParam().dovecot) GTEST_SKIP() << "Dovecot sets special-use marks only by configuration";
    create("Sent");
    // The special-use mark must win over the name: the copy goes to "Gesendet", not "Sent".
    create("Gesendet", "(USE (\\Sent))");
    ImapClient client(config());
    ASSERT_TRUE(client.connect(kPassword));
    ASSERT_TRUE(client.save_to_sent(kMessage));
    EXPECT_EQ(count(full("Gesendet")), 1u);
    EXPECT_EQ(count(full("Sent")), 0u);
    // Marked folders count as existing: only Drafts, Trash and Spam are made.
    ASSERT_TRUE(client.ensure_default_folders());
    auto names = listed();
    EXPECT_EQ(std::count(names.begin(), names.end(), full("Drafts")), 1);
    // A count of one is the Sent made by create() above. No second Sent is added.
    EXPECT_EQ(std::count(names.begin(), names.end(), full("Sent")), 1);
}

TEST_P(Servers, KoreanAndAmpersandFoldersAreListedDecodedOpenedMovedIntoAndSearched) {
    create("프로젝트");
    create("R&D");
    // The empty flag list leaves the message unread.
    ASSERT_TRUE(raw_->run({imap::atom("APPEND"), imap::str("INBOX"), imap::atom("()"),
                           imap::literal("From: a@x.test\r\nSubject: plan\r\n\r\nx\r\n")}));
    ImapClient client(config());
    ASSERT_TRUE(client.connect(kPassword));
    auto folders = client.list_folders();
    ASSERT_TRUE(folders) << folders.error().long_form();
    std::vector<std::string> names;
    for (const auto& f : folders.value()) names.push_back(f.name);
    EXPECT_NE(std::find(names.begin(), names.end(), full("프로젝트")), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), full("R&D")), names.end());

    // Each pass moves the single message to the target and back, so INBOX holds exactly one
    // message at the start of both passes.
    for (const std::string& target : {full("프로젝트"), full("R&D")}) {
        auto inbox = client.get_mail_list("INBOX", 0, 50);
        ASSERT_TRUE(inbox) << inbox.error().long_form();
        ASSERT_EQ(inbox.value().size(), 1u);
        ASSERT_TRUE(client.move_mail("INBOX", inbox.value()[0].uid, target)) << target;
        auto moved = client.get_mail_list(target, 0, 50);
        ASSERT_TRUE(moved) << moved.error().long_form();
        ASSERT_EQ(moved.value().size(), 1u) << target;
        auto found = client.search(target, "plan");
        ASSERT_TRUE(found);
        // The search must find the moved message by its subject "plan", and nothing else.
        EXPECT_EQ(found.value(), std::vector<std::uint32_t>{moved.value()[0].uid}) << target;
        ASSERT_TRUE(client.move_mail(target, moved.value()[0].uid, "INBOX"));
    }
}

TEST_P(Servers, OpeningMarksReadAndTheOpenFolderHearsOfOtherSessions) {
    auto append = [&](const std::string& subject) {
        return raw_->run({imap::atom("APPEND"), imap::str("INBOX"), imap::atom("()"),
                          imap::literal("From: a@x.test\r\nSubject: " + subject + "\r\n\r\nx\r\n")});
    };
    for (const char* subject : {"one", "two", "three"}) ASSERT_TRUE(append(subject));
    ImapClient client(config());
    ASSERT_TRUE(client.connect(kPassword));
    auto listed = client.get_mail_list("INBOX", 0, 50);
    ASSERT_TRUE(listed) << listed.error().long_form();
    ASSERT_EQ(listed.value().size(), 3u);
    for (int i = 0; i < 3; ++i) {  // the mark and the fetch go out together, whatever the order
        const MailHeader& h = listed.value()[i];
        auto opened = client.open_mail("INBOX", h.uid);
        ASSERT_TRUE(opened) << opened.error().long_form();
        EXPECT_EQ(opened.value().subject, h.subject);
        EXPECT_TRUE(opened.value().is_read);
    }
    // Another session adds one message and expunges the oldest while INBOX stays open here.
    ASSERT_TRUE(append("four"));
    // raw_ had no folder selected, and STORE and EXPUNGE need one.
    ASSERT_TRUE(raw_->run({imap::atom("SELECT"), imap::str("INBOX")}));
    // The client lists newest first (see the expected subjects below), so index 2 is "one", the
    // oldest.
    ASSERT_TRUE(raw_->run({imap::atom("UID"), imap::atom("STORE"),
                           imap::atom(std::to_string(listed.value()[2].uid)), imap::atom("+FLAGS"),
                           imap::atom("(\\Deleted)")}));
    ASSERT_TRUE(raw_->run({imap::atom("EXPUNGE")}));
    auto again = client.get_mail_list("INBOX", 0, 50);
    ASSERT_TRUE(again) << again.error().long_form();
    std::vector<std::string> subjects;
    for (const auto& h : again.value()) {
        subjects.push_back(h.subject);
        // Only "four" arrived after the three opens, so it alone is unread.
        EXPECT_EQ(h.is_read, h.subject != "four") << h.subject;
    }
    EXPECT_EQ(subjects, (std::vector<std::string>{"four", "three", "two"}));
}

// Names each instance by its server, e.g. Real/Servers.SentCopyLandsInTheRealSentFolder/Dovecot.
INSTANTIATE_TEST_SUITE_P(Real, Servers, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return std::string(info.param.name); });
