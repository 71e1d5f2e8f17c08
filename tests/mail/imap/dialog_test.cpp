// ImapClient against a scripted server in memory: the exact bytes of every command, and the
// server behaviours a real Dovecot cannot be made to show (a missing MOVE, a dropped connection,
// stray FETCH responses). Runs anywhere: no socket, no TLS, no second process.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <sstream>

#include "log.hpp"
#include "mail/imap/client.hpp"
#include "support/imap_dialog.hpp"

using namespace velmorind::mail;
using velmorind::test::Dialog;
using velmorind::test::DialogServer;

namespace {

// Attaches an in-memory sink to the shared logger for as long as the object lives, so a test can
// read every record written meanwhile. It lowers the filter to "debug" so debug records listed in
// an Operation can be matched. The destructor always sets the filter back to "info", whatever it
// was before, and detaches the sink.
class LogCapture {
public:
    // `out_` is declared before `sink_`, so the stream already exists when the sink is built
    // around it and still exists while the sink is removed.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        velmorind::log::sink()->add_sink(sink_);
        velmorind::log::set_filter("debug");
    }
    ~LogCapture() {
        velmorind::log::sink()->remove_sink(sink_);
        velmorind::log::set_filter("info");
    }
    // Returns every record captured so far as one string; tests print it when a check fails and
    // search it for text that must never appear.
    std::string text() const { return out_.str(); }
    // A record of that level ("info", "warning", "debug") whose message is exactly `message`.
    bool has(const std::string& level, const std::string& message) const {
        std::istringstream in(out_.str());
        std::string line;
        while (std::getline(in, line)) {
            // The length check comes first so that `line.size() - message.size() - 2` cannot wrap
            // below zero on a line shorter than the suffix.
            if (line.size() >= message.size() + 2 &&
                line.compare(line.size() - message.size() - 2, std::string::npos, "] " + message) == 0 &&
                line.find("[" + level + "]") != std::string::npos)
                return true;
        }
        return false;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Fixed account for every test: the username is what each LOGIN line carries, quoted, and the
// server name is never dialled because each client gets its connection from
// `DialogServer::opener()`.
MailConfig config() {
    MailConfig c;
    c.email = "alice@example.test";
    c.username = "alice@example.test";
    c.imap_server = "mail.example.test";
    c.smtp_server = "mail.example.test";
    c.imap_port = 993;
    return c;
}

// Advertises MOVE, so moves in the tests that use this greeting go out as `UID MOVE`.
const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1 MOVE] fake ready";
// Servers list their capabilities in the login answer; the client then asks nothing more.
const std::string kLoggedIn = "A1 OK [CAPABILITY IMAP4rev1 MOVE] Logged in";

using Records = std::vector<std::pair<const char*, const char*>>;

// One operation of a logged-in client: what it must send and how its answer reads.
struct Operation {
    // Also used as the name of the generated test, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::function<void(Dialog&)> dialog;  // after "A1 LOGIN", up to the end of the operation
    const char* logout_tag;               // the LOGOUT the client sends when it goes
    // Runs against a client that is already logged in; any ASSERT inside returns from this lambda
    // only.
    std::function<void(ImapClient&)> run;
    Records records;  // log records the operation must leave
};

const std::string kBody = "Subject: Re: hi\r\nMessage-ID: <m8@y.test>\r\n\r\nhello\r\n";
// 34 bytes: 16 for the From line, 12 for the Subject line, 2 for the blank line and 4 for "hi"
// with its CRLF, which is why every APPEND of it announces `{34}`.
const std::string kSent = "From: a@x.test\r\nSubject: s\r\n\r\nhi\r\n";

// One parameterised test per entry. Each dialog starts at tag A2 because A1 is always the LOGIN,
// and `logout_tag` is the tag after the operation's last command.
const Operation kOperations[] = {
    {"ListFoldersPipelinesEveryExamineAndUnreadQuery",
     [](Dialog& d) {
         // Only folders that can be selected get an EXAMINE and an unread search: Archive is
         // \Noselect and gets neither. A folder whose EXAMINE is refused still gets its search,
         // which the server rejects, and stays in the list with 0 counts.
         d.c("A2 LIST \"\" \"*\"")
             .s("* LIST (\\HasNoChildren) \"/\" INBOX")
             .s("* LIST (\\Noselect \\HasChildren) \"/\" \"Archive\"")
             .s("* LIST (\\HasNoChildren) \"/\" \"Sent Messages\"")
             .s("A2 OK List completed")
             .c("A3 EXAMINE \"INBOX\"").s("* 2 EXISTS").s("* OK [UNSEEN 1] first unseen")
             .s("A3 OK [READ-ONLY] done")
             .c("A4 UID SEARCH UNSEEN").s("* SEARCH 7").s("A4 OK done")
             .c("A5 EXAMINE \"Sent Messages\"").s("A5 NO [NONEXISTENT] gone")
             .c("A6 UID SEARCH UNSEEN").s("A6 BAD [CLIENTBUG] No mailbox selected");
     },
     "A7",
     [](ImapClient& client) {
         // The listing is taken from the client's LIST, not from the greeting or login answer.
         auto folders = client.list_folders();
         ASSERT_TRUE(folders) << folders.error().long_form();
         ASSERT_EQ(folders.value().size(), 2u);
         // INBOX counts: unread 1 is the number of UIDs in the search answer, and total 2 comes
         // from EXISTS.
         EXPECT_EQ(folders.value()[0], (FolderInfo{"INBOX", "INBOX", 1, 2}));
         EXPECT_EQ(folders.value()[1], (FolderInfo{"Sent Messages", "Sent Messages", 0, 0}));
     },
     {{"info", "서버 폴더 목록 (원본): [\"INBOX\", \"Archive\", \"Sent Messages\"]"},
      {"debug", "폴더 '\"Archive\"' 속성: [\"\\\\Noselect\", \"\\\\HasChildren\"]"},
      {"info", "폴더 '\"Archive\"' 는 선택 불가 (NoSelect)"},
      {"warning", "폴더 '\"Sent Messages\"' 선택 실패: No(\"[NONEXISTENT] gone\")"},
      {"info", "폴더 '\"INBOX\"': 총 2 메일, 1 읽지않음"},
      {"info", "정렬된 폴더 목록: [\"INBOX\", \"Sent Messages\"]"}}},
    {"GetMailListFetchesTheEnvelopesOfTheNewest",
     [](Dialog& d) {
         // With 2 messages and page 0 of 50 the range is 1:2; two FETCH answers give UID, FLAGS
         // and ENVELOPE in different orders, so the parser cannot rely on item order.
         d.c("A2 SELECT \"INBOX\"").s("* 2 EXISTS").s("A2 OK [READ-WRITE] done")
             .c("A3 FETCH 1:2 (UID FLAGS ENVELOPE)")
             .s("* 1 FETCH (UID 7 FLAGS () ENVELOPE (\"Tue, 1 Aug 2023 10:00:00 +0900\" "
                "\"=?UTF-8?B?7JWI64WV?=\" ((NIL NIL \"a\" \"x.test\")) NIL NIL NIL NIL NIL NIL \"<1@x>\"))")
             .s("* 2 FETCH (FLAGS (\\Seen) UID 8 ENVELOPE (NIL \"Re: hi\" ((\"=?UTF-8?B?7JWI64WV?=\" "
                "NIL \"b\" \"y.test\")) NIL NIL NIL NIL NIL NIL NIL))")
             .s("A3 OK done");
     },
     "A4",
     [](ImapClient& client) {
         // Arguments are the folder, the page (0) and the page size (50).
         auto headers = client.get_mail_list("INBOX", 0, 50);
         ASSERT_TRUE(headers) << headers.error().long_form();
         ASSERT_EQ(headers.value().size(), 2u);
         // Results come newest first: sequence 2, UID 8, is the first header.
         EXPECT_EQ(headers.value()[0].uid, 8u);
         // The sender's encoded-word name is decoded and put before the address in angle brackets;
         // a sender with no name (UID 7) is the bare address.
         EXPECT_EQ(headers.value()[0].from, "\xec\x95\x88\xeb\x85\x95 <b@y.test>");
         EXPECT_TRUE(headers.value()[0].is_read);
         // A NIL envelope date leaves the date empty rather than failing the header.
         EXPECT_FALSE(headers.value()[0].date.has_value());
         EXPECT_EQ(headers.value()[1].uid, 7u);
         EXPECT_EQ(headers.value()[1].subject, "\xec\x95\x88\xeb\x85\x95");
         EXPECT_EQ(headers.value()[1].from, "a@x.test");
         ASSERT_TRUE(headers.value()[1].date.has_value());
         // 10:00 at +0900 is 01:00 UTC, and the stored date is shown in UTC.
         EXPECT_EQ(format_date_time(*headers.value()[1].date), "2023-08-01T01:00:00Z");
     },
     {{"info", "폴더 '\"INBOX\"' 에 총 2 개의 메일이 있습니다"},
      {"info", "메일 헤더 조회 범위: 1:2"}}},
    {"GetMailPassesOverAStrayFetchOfAnotherMessage",
     [](Dialog& d) {
         // The first FETCH is for another message (UID 7, sequence 1); the client has to take the
         // answer whose UID matches, not the first one. The 51-byte literal is 15+23+0+5 bytes of
         // text plus four CRLFs.
         d.c("A2 SELECT \"INBOX\"").s("* 2 EXISTS").s("A2 OK done")
             .c("A3 UID FETCH 8 (FLAGS BODY[] ENVELOPE)")
             .s("* 1 FETCH (UID 7 FLAGS (\\Seen))")
             .s("* 2 FETCH (UID 8 FLAGS (\\Seen) BODY[] {51}")
             .s("Subject: Re: hi").s("Message-ID: <m8@y.test>").s("").s("hello")
             .s(" ENVELOPE (NIL \"Re: hi\" ((\"=?UTF-8?B?7JWI64WV?=\" NIL \"b\" \"y.test\")) NIL NIL NIL "
                "NIL NIL NIL NIL))")
             .s("A3 OK done");
     },
     "A4",
     [](ImapClient& client) {
         // `get_mail` SELECTs the folder and fetches by UID, without a STORE, so the message stays
         // as the server flagged it.
         auto mail = client.get_mail("INBOX", 8);
         ASSERT_TRUE(mail) << mail.error().long_form();
         EXPECT_EQ(mail.value().uid, 8u);
         // Here the sender is the bare address even though the envelope carries an encoded name.
         EXPECT_EQ(mail.value().from, "b@y.test");
         EXPECT_EQ(mail.value().subject, "Re: hi");
         // The Message-ID header comes back without its angle brackets.
         EXPECT_EQ(mail.value().message_id, "m8@y.test");
         EXPECT_EQ(mail.value().body_text, "hello\r\n");
         // The HTML body is the text with each line end turned into `<br>` and a newline.
         EXPECT_EQ(mail.value().body_html, "hello<br>\n");
         // Read state follows \Seen in the FETCH answer for UID 8.
         EXPECT_TRUE(mail.value().is_read);
         EXPECT_EQ(mail.value().folder, "INBOX");
     },
     {}},
    {"OpenMailSendsTheMarkAndTheFetchTogether",
     [](Dialog& d) {
         // Both commands arrive before the server answers either; it runs them at once, so
         // the message comes before the mark's end (as Dovecot sends it).
         d.c("A2 SELECT \"INBOX\"").s("* 2 EXISTS").s("A2 OK [READ-WRITE] done")
             .c("A3 UID STORE 8 +FLAGS (\\Seen)")
             .c("A4 UID FETCH 8 (FLAGS BODY[] ENVELOPE)")
             .s("* 2 FETCH (FLAGS (\\Seen) UID 8)")
             .s("* 2 FETCH (UID 8 FLAGS (\\Seen) BODY[] {51}")
             .s("Subject: Re: hi").s("Message-ID: <m8@y.test>").s("").s("hello")
             .s(" ENVELOPE (NIL \"Re: hi\" NIL NIL NIL NIL NIL NIL NIL NIL))")
             .s("A3 OK").s("A4 OK done");
     },
     "A5",
     [](ImapClient& client) {
         // `open_mail` SELECTs the folder, then pipelines the \Seen mark and the fetch, and
         // returns the fetched message.
         auto mail = client.open_mail("INBOX", 8);
         ASSERT_TRUE(mail) << mail.error().long_form();
         EXPECT_EQ(mail.value().subject, "Re: hi");
         EXPECT_EQ(mail.value().body_text, "hello\r\n");
         EXPECT_TRUE(mail.value().is_read);
     },
     {}},
    {"MarkAsReadStoresTheSeenFlag",
     [](Dialog& d) {
         // A flag update comes back before the tagged OK; the mark still succeeds.
         d.c("A2 SELECT \"INBOX\"").s("A2 OK done")
             .c("A3 UID STORE 8 +FLAGS (\\Seen)").s("* 2 FETCH (FLAGS (\\Seen) UID 8)").s("A3 OK");
     },
     "A4", [](ImapClient& client) { EXPECT_TRUE(client.mark_as_read("INBOX", 8)); }, {}},
    {"MoveMailUsesUidMove",
     [](Dialog& d) {
         // The move uses `UID MOVE` because MOVE was advertised, and the EXPUNGE the server sends
         // for the moved message is accepted.
         d.c("A2 SELECT \"INBOX\"").s("A2 OK done")
             .c("A3 UID MOVE 8 \"Trash\"").s("* 2 EXPUNGE").s("A3 OK moved");
     },
     "A4", [](ImapClient& client) { EXPECT_TRUE(client.move_mail("INBOX", 8, "Trash")); }, {}},
    {"DeleteMailMarksDeletedThenExpunges",
     [](Dialog& d) {
         // Deleting is two steps: mark \Deleted by UID, then a plain EXPUNGE of the selected
         // folder.
         d.c("A2 SELECT \"INBOX\"").s("A2 OK done")
             .c("A3 UID STORE 7 +FLAGS (\\Deleted)").s("A3 OK")
             .c("A4 EXPUNGE").s("* 1 EXPUNGE").s("A4 OK");
     },
     "A5", [](ImapClient& client) { EXPECT_TRUE(client.delete_mail("INBOX", 7)); }, {}},
    {"SearchQuotesAsciiTextAndGivesEachUidOnce",
     [](Dialog& d) {
         // ASCII text goes into one quoted string with `"` and `\` escaped, and it is searched in
         // SUBJECT or FROM. The answer "3 5 3" holds a duplicate.
         d.c("A2 SELECT \"INBOX\"").s("A2 OK done")
             .c("A3 UID SEARCH OR SUBJECT \"say \\\"hi\\\"\\\\\" FROM \"say \\\"hi\\\"\\\\\"")
             .s("* SEARCH 3 5 3").s("A3 OK");
     },
     "A4",
     [](ImapClient& client) {
         auto found = client.search("INBOX", "say \"hi\"\\");
         ASSERT_TRUE(found);
         // The repeated 3 is dropped, leaving one entry per UID.
         EXPECT_EQ(found.value(), (std::vector<std::uint32_t>{3, 5}));
     },
     {}},
    {"SearchSendsKoreanTextAsLiteralsWithItsCharset",
     [](Dialog& d) {
         // Non-ASCII text adds `CHARSET UTF-8` and goes as two 6-byte literals. After each `{6}`
         // the client waits for the server's "+" before it sends the bytes, and the rest of the
         // command follows them on the same line.
         d.c("A2 SELECT \"INBOX\"").s("A2 OK done")
             .c("A3 UID SEARCH CHARSET UTF-8 OR SUBJECT {6}").s("+ go")
             .c("\xec\x95\x88\xeb\x85\x95 FROM {6}").s("+ go")
             .c("\xec\x95\x88\xeb\x85\x95").s("* SEARCH").s("A3 OK");
     },
     "A4",
     [](ImapClient& client) {
         auto korean = client.search("INBOX", "\xec\x95\x88\xeb\x85\x95");
         ASSERT_TRUE(korean);
         // A bare "* SEARCH" with no numbers is an empty result, not an error.
         EXPECT_TRUE(korean.value().empty());
     },
     {}},
    {"SaveToSentPassesOverANoselectParent",
     [](Dialog& d) {
         // The \Noselect "sent-parent" is passed over and "Sent Messages" becomes the target.
         // APPEND sends an empty flag list and a 34-byte literal, and `c_raw` expects those bytes
         // unchanged.
         d.c("A2 LIST \"\" \"*\"")
             .s("* LIST (\\HasNoChildren) \"/\" INBOX")
             .s("* LIST (\\Noselect \\HasChildren) \"/\" \"sent-parent\"")
             .s("* LIST (\\HasNoChildren) \"/\" \"Sent Messages\"")
             .s("A2 OK")
             .c("A3 APPEND \"Sent Messages\" () {34}").s("+ Ready for literal data")
             .c_raw(kSent).s("A3 OK [APPENDUID 1 9] Append completed.");
     },
     "A4", [](ImapClient& client) { EXPECT_TRUE(client.save_to_sent(kSent)); },
     {{"info", "보낸편지함에 메일 저장: \"Sent Messages\""},
      {"info", "보낸편지함에 메일 저장 완료"}}},
    {"EnsureDefaultFoldersCreatesWhatIsMissing",
     [](Dialog& d) {
         // Each default folder missing from the listing is created in turn. "Sent Messages" counts
         // as the sent folder, but "Junk" does not stand for Spam, so Spam is created.
         d.c("A2 LIST \"\" \"*\"")
             .s("* LIST () \"/\" INBOX").s("* LIST () \"/\" \"Sent Messages\"").s("* LIST () \"/\" Junk")
             .s("A2 OK")
             .c("A3 CREATE \"Drafts\"").s("A3 OK")
             .c("A4 CREATE \"Trash\"").s("A4 NO [ALREADYEXISTS] exists")
             .c("A5 CREATE \"Spam\"").s("A5 OK");
     },
     "A6", [](ImapClient& client) { EXPECT_TRUE(client.ensure_default_folders()); },
     {{"info", "기본 폴더 'Drafts' 가 없어서 생성합니다"},
      {"info", "폴더 'Drafts' 생성 완료"},
      {"warning", "폴더 'Trash' 생성 실패: No(\"[ALREADYEXISTS] exists\")"},
      {"info", "폴더 'Spam' 생성 완료"}}},
    {"PresentationsIsNoSentFolder",
     [](Dialog& d) {
         // "Presentations" holds the letters "sent" but is not taken as a sent folder, so all four
         // defaults are created. The order of the CREATEs is Sent, Drafts, Trash, Spam.
         d.c("A2 LIST \"\" \"*\"")
             .s("* LIST () \"/\" INBOX").s("* LIST () \"/\" Presentations").s("A2 OK")
             .c("A3 CREATE \"Sent\"").s("A3 OK")
             .c("A4 CREATE \"Drafts\"").s("A4 OK")
             .c("A5 CREATE \"Trash\"").s("A5 OK")
             .c("A6 CREATE \"Spam\"").s("A6 OK")
             .c("A7 LIST \"\" \"*\"")
             .s("* LIST () \"/\" INBOX").s("* LIST () \"/\" Presentations").s("* LIST () \"/\" Sent")
             .s("A7 OK")
             .c("A8 APPEND \"Sent\" () {34}").s("+ go").c_raw(kSent).s("A8 OK");
     },
     "A9",
     [](ImapClient& client) {
         EXPECT_TRUE(client.ensure_default_folders());
         EXPECT_TRUE(client.save_to_sent(kSent));
     },
     {{"info", "기본 폴더 'Sent' 가 없어서 생성합니다"}, {"info", "보낸편지함에 메일 저장: \"Sent\""}}},
};

// Connects a client through `d`, runs `body` on it, lets its destructor log out, and checks
// every byte the client sent.
void play(const Dialog& d, const std::function<void(ImapClient&)>& body, const std::string& password = "pw") {
    // `DialogServer` plays the server's side of `d` and keeps every byte the client writes, for
    // comparison at the end.
    DialogServer server(d);
    {
        ImapClient client(config(), server.opener());
        // On failure this ASSERT returns from `play` only; the calling test goes on to its own
        // checks.
        ASSERT_TRUE(client.connect(password));
        body(client);
    }
    // `d.expected` holds only the client's side of the dialog, so this compares every command byte
    // the client sent, logout included.
    EXPECT_EQ(server.finish(), d.expected);
}

class EveryOperation : public ::testing::TestWithParam<Operation> {};

}  // namespace

// Builds greeting, login, the operation's own dialog and the logout, then runs the operation and
// checks its records.
TEST_P(EveryOperation, SendsExactlyItsCommands) {
    const Operation& op = GetParam();
    Dialog d;
    d.s(kGreeting).c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn);
    op.dialog(d);
    d.c(std::string(op.logout_tag) + " LOGOUT").s(std::string(op.logout_tag) + " OK");
    // Starts capturing only after the dialog is built but before the client connects, and stays
    // alive until the records are checked.
    LogCapture logs;
    play(d, [&](ImapClient& client) {
        op.run(client);
    });  // the destructor logs out
    // The records are checked after `play`, when the client has been destroyed and has logged out.
    for (const auto& [level, message] : op.records)
        EXPECT_TRUE(logs.has(level, message)) << level << " " << message << "\n" << logs.text();
}

// The generator names each instance after `Operation::name`.
INSTANTIATE_TEST_SUITE_P(ImapDialog, EveryOperation, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

// The password `pw"q\x` goes out as `"pw\"q\\x"`. The server's BYE before the tagged OK is
// accepted, after which the session is gone.
TEST(ImapDialog, ConnectSendsTheEscapedLoginAndLogoutEndsTheSession) {
    Dialog d;
    d.s(kGreeting)
        .c("A1 LOGIN \"alice@example.test\" \"pw\\\"q\\\\x\"").s(kLoggedIn)
        .c("A2 LOGOUT").s("* BYE Logging out").s("A2 OK Logout completed.");
    LogCapture logs;
    play(d, [&](ImapClient& client) {
        EXPECT_TRUE(client.logout());
        EXPECT_FALSE(client.has_session());
        // A second logout with no session returns success and writes nothing, which the byte
        // comparison in `play` enforces.
        EXPECT_TRUE(client.logout());  // nothing more is sent
    }, "pw\"q\\x");
    EXPECT_TRUE(logs.has("info", "IMAP 연결 성공: \"alice@example.test\"")) << logs.text();
    // No record may hold even the start of the password.
    EXPECT_EQ(logs.text().find("pw\"q"), std::string::npos);
}

// Each case puts CR or LF in the username or the password. `connect` has to refuse before writing
// anything, so the dialog holds only the greeting.
TEST(ImapDialog, CrOrLfInCredentialsIsRefusedBeforeSending) {
    const std::pair<std::string, std::string> cases[] = {
        {"alice@example.test\r\nA2 CREATE Injected", "pw"},
        {"alice@example.test", "pw\nA2 CREATE Injected"},
        {"alice@example.test", "pw\r"},
    };
    for (const auto& [user, password] : cases) {
        Dialog d;
        d.s(kGreeting);
        DialogServer server(d);
        MailConfig cfg = config();
        cfg.username = user;
        ImapClient client(cfg, server.opener());
        auto r = client.connect(password);
        ASSERT_FALSE(r);
        // `rfind(prefix, 0) == 0` is a starts-with test on the shown error.
        EXPECT_EQ(r.error().display().rfind("로그인 실패: ", 0), 0u) << r.error().display();
        // The error text must not echo the part of the credentials that follows the line break.
        EXPECT_EQ(r.error().display().find("Injected"), std::string::npos);
        EXPECT_FALSE(client.has_session());
        // The dialog has no client lines, so its expected bytes are empty.
        EXPECT_EQ(server.finish(), "");  // not one byte of the credentials went out
    }
}

// Two connections on one client. The first server repeats the user name and the password in its
// NO; the second answers with an invalid byte and a control byte.
TEST(ImapDialog, LoginFailureTextHoldsNoCredentials) {
    // Servers that echo what they were sent, or answer with bytes that are not UTF-8.
    Dialog d;
    d.s(kGreeting)
        .c("A1 LOGIN \"alice@example.test\" \"s3cret-pw\"")
        .s("A1 NO [AUTHENTICATIONFAILED] LOGIN alice@example.test s3cret-pw refused")
        .next_connection()
        .s(kGreeting)
        .c("A1 LOGIN \"alice@example.test\" \"s3cret-pw\"")
        .s("A1 BAD Bad\xff\x01 \"input\"");
    DialogServer server(d);
    LogCapture logs;
    ImapClient client(config(), server.opener());
    auto echoed = client.connect("s3cret-pw");
    ASSERT_FALSE(echoed);
    // The whole server text is replaced because it held the credentials, not just the password
    // inside it.
    EXPECT_EQ(echoed.error().display(),
              "로그인 실패: No(\"<server text hidden: it held the credentials>\")");
    auto garbled = client.connect("s3cret-pw");
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error().display(),
              "로그인 실패: Bad(\"Bad\xef\xbf\xbd\\u{1} \\\"input\\\"\")");
    EXPECT_FALSE(client.has_session());
    EXPECT_EQ(server.finish(), d.expected);
    // Neither failure may write the password into a record.
    EXPECT_EQ(logs.text().find("s3cret-pw"), std::string::npos);
}

// The sent folder is listed as a 5-byte literal with a byte that is not UTF-8. APPEND sends that
// name back as the same 5-byte literal, and the rest of the command follows the literal's bytes.
TEST(ImapDialog, SentFolderNameThatIsNotUtf8GoesOutAsListedAndShowsAsText) {
    Dialog d;
    d.s(kGreeting)
        .c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
        .c("A2 LIST \"\" \"*\"").s("* LIST () \"/\" {5}").s("Sent\xff").s("A2 OK")
        .c("A3 APPEND {5}").s("+ go").c("Sent\xff () {3}").s("A3 NO [TRYCREATE] no")
        .c("A4 LOGOUT").s("A4 OK");
    LogCapture logs;
    play(d, [&](ImapClient& client) {
        auto r = client.save_to_sent("hi!");
        ASSERT_FALSE(r);
        // The shown error carries the name made readable, not the raw byte.
        EXPECT_EQ(r.error().display(), "보낸편지함 '\"Sent\xef\xbf\xbd\"' 에 저장 실패");
    });
    // The attempt is logged before the APPEND, so it appears even though the append fails.
    EXPECT_TRUE(logs.has("info", "보낸편지함에 메일 저장: \"Sent\xef\xbf\xbd\"")) << logs.text();
}

TEST(ImapDialog, NamespacePrefixPlacesDefaultFoldersAndTheSentCopy) {
    // Cyrus as Debian ships it: personal folders under "INBOX.", listed alphabetically.
    Dialog d;
    // NAMESPACE in the login capabilities makes the client ask for it. The personal prefix
    // "INBOX." is put in front of each default name, and INBOX.Trash already exists, so only Sent,
    // Drafts and Spam are created.
    d.s(kGreeting)
        .c("A1 LOGIN \"alice@example.test\" \"pw\"")
        .s("A1 OK [CAPABILITY IMAP4rev1 NAMESPACE MOVE] Logged in")
        .c("A2 NAMESPACE").s("* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"\" \".\"))").s("A2 OK")
        .c("A3 LIST \"\" \"*\"")
        .s("* LIST (\\HasChildren) \".\" INBOX")
        .s("* LIST (\\HasNoChildren) \".\" INBOX.Archive")
        .s("* LIST (\\HasNoChildren) \".\" INBOX.Trash")
        .s("A3 OK")
        .c("A4 CREATE \"INBOX.Sent\"").s("A4 OK")
        .c("A5 CREATE \"INBOX.Drafts\"").s("A5 OK")
        .c("A6 CREATE \"INBOX.Spam\"").s("A6 OK")
        .c("A7 LIST \"\" \"*\"")
        .s("* LIST (\\HasChildren) \".\" INBOX")
        .s("* LIST (\\HasNoChildren) \".\" INBOX.Presentations")
        .s("* LIST (\\HasNoChildren) \".\" INBOX.Sent")
        .s("A7 OK")
        .c("A8 APPEND \"INBOX.Sent\" () {3}").s("+ go").c("hi!").s("A8 OK")
        // Nothing like Sent listed: the copy goes where connect would have created it.
        .c("A9 LIST \"\" \"*\"").s("* LIST () \".\" INBOX").s("A9 OK")
        .c("A10 APPEND \"INBOX.Sent\" () {3}").s("+ go").c("hi!").s("A10 NO [TRYCREATE] no")
        .c("A11 LOGOUT").s("A11 OK");
    LogCapture logs;
    // The second save finds no sent folder listed, falls back to the prefixed default name, and
    // the server's TRYCREATE refusal fails it.
    play(d, [&](ImapClient& client) {
        EXPECT_TRUE(client.ensure_default_folders());
        EXPECT_TRUE(client.save_to_sent("hi!"));
        auto lost = client.save_to_sent("hi!");
        ASSERT_FALSE(lost);
        EXPECT_EQ(lost.error().display(), "보낸편지함 '\"INBOX.Sent\"' 에 저장 실패");
    });
    EXPECT_TRUE(logs.has("info", "기본 폴더 'INBOX.Sent' 가 없어서 생성합니다")) << logs.text();
    EXPECT_TRUE(logs.has("info", "폴더 'INBOX.Spam' 생성 완료")) << logs.text();
}

TEST(ImapDialog, SpecialUseMarksDecideDefaultFoldersAndTheSentCopy) {
    Dialog d;
    // SPECIAL-USE in the capabilities changes the LIST to ask for RETURN (SPECIAL-USE). Folders
    // marked \Sent, \Drafts and \Trash satisfy those defaults under any name, so only Spam is
    // created; the unmarked "Sent" is not taken.
    d.s(kGreeting)
        .c("A1 LOGIN \"alice@example.test\" \"pw\"")
        .s("A1 OK [CAPABILITY IMAP4rev1 SPECIAL-USE] Logged in")
        .c("A2 LIST \"\" \"*\" RETURN (SPECIAL-USE)")
        .s("* LIST () \"/\" INBOX")
        .s("* LIST () \"/\" Sent")
        .s("* LIST (\\Sent) \"/\" &vPSwuNO4ycDVaA-")
        .s("* LIST (\\Drafts) \"/\" Entw&APw-rfe")
        .s("* LIST (\\Trash) \"/\" Papierkorb")
        .s("A2 OK")
        .c("A3 CREATE \"Spam\"").s("A3 OK")
        .c("A4 LIST \"\" \"*\" RETURN (SPECIAL-USE)")
        .s("* LIST () \"/\" Sent")
        .s("* LIST (\\Sent) \"/\" &vPSwuNO4ycDVaA-")
        .s("A4 OK")
        .c("A5 APPEND \"&vPSwuNO4ycDVaA-\" () {3}").s("+ go").c("hi!").s("A5 OK")
        .c("A6 LOGOUT").s("A6 OK");
    LogCapture logs;
    play(d, [&](ImapClient& client) {
        EXPECT_TRUE(client.ensure_default_folders());
        EXPECT_TRUE(client.save_to_sent("hi!"));
    });
    // The record shows that name decoded from modified UTF-7.
    EXPECT_TRUE(logs.has("info", "보낸편지함에 메일 저장: \"보낸편지함\"")) << logs.text();
}

TEST(ImapDialog, FolderNamesShowDecodedAndEveryCommandAddressesTheListedMailbox) {
    // No capabilities in the login answer: they are asked for.
    Dialog d;
    // The login answer carries no capabilities, so the client sends CAPABILITY before anything
    // else. The LIST holds a modified UTF-7 name, `&-`, a malformed `&` sequence, a non-UTF-8
    // literal and a raw UTF-8 literal.
    d.s(kGreeting)
        .c("A1 LOGIN \"alice@example.test\" \"pw\"").s("A1 OK Logged in")
        .c("A2 CAPABILITY").s("* CAPABILITY IMAP4rev1 MOVE").s("A2 OK")
        .c("A3 LIST \"\" \"*\"")
        .s("* LIST () \"/\" &vPSwuNO4ycDVaA-")
        .s("* LIST () \"/\" R&-D")
        .s("* LIST () \"/\" &Jjo!")
        .s("* LIST () \"/\" {5}").s("Sent\xff")
        .s("* LIST () \"/\" {6}").s("\xeb\xb3\xb4\xeb\x82\xb8")
        .s("A3 OK")
        .c("A4 EXAMINE \"&vPSwuNO4ycDVaA-\"").s("* 0 EXISTS").s("A4 OK")
        .c("A5 EXAMINE \"R&-D\"").s("* 0 EXISTS").s("A5 OK")
        .c("A6 EXAMINE \"&Jjo!\"").s("* 0 EXISTS").s("A6 OK")
        .c("A7 EXAMINE {5}").s("+ go").c("Sent\xff").s("* 0 EXISTS").s("A7 OK")
        .c("A8 EXAMINE {6}").s("+ go").c("\xeb\xb3\xb4\xeb\x82\xb8").s("* 0 EXISTS").s("A8 OK")
        .c("A9 SELECT \"R&-D\"").s("* 0 EXISTS").s("A9 OK")
        .c("A10 SELECT \"&vPSwuNO4ycDVaA-\"").s("A10 OK")
        .c("A11 UID MOVE 4 \"&Jjo!\"").s("A11 OK")
        .c("A12 SELECT {5}").s("+ go").c("Sent\xff").s("A12 OK")
        .c("A13 UID STORE 4 +FLAGS (\\Seen)").s("A13 OK")
        .c("A14 SELECT {6}").s("+ go").c("\xeb\xb3\xb4\xeb\x82\xb8").s("A14 OK")
        .c("A15 UID SEARCH OR SUBJECT \"x\" FROM \"x\"").s("* SEARCH 2").s("A15 OK")
        // A name the server has not listed goes out encoded.
        .c("A16 SELECT \"&wMg- &0,SzVA-\"").s("A16 NO [NONEXISTENT] no")
        .c("A17 LOGOUT").s("A17 OK");
    play(d, [&](ImapClient& client) {
        auto folders = client.list_folders();
        ASSERT_TRUE(folders) << folders.error().long_form();
        std::vector<std::string> names;
        for (const auto& f : folders.value()) {
            names.push_back(f.name);
            // `path` and `name` hold the same text for every folder here.
            EXPECT_EQ(f.path, f.name);
        }
        // Sorted by the names as read: "Sent?" is a sent folder, the Korean ones come last.
        EXPECT_EQ(names, (std::vector<std::string>{"Sent\xef\xbf\xbd", "&Jjo!", "R&D",
                                                   "\xeb\xb3\xb4\xeb\x82\xb8",
                                                   "\xeb\xb3\xb4\xeb\x82\xb8\xed\x8e\xb8\xec\xa7\x80\xed\x95\xa8"}));
        // "R&D" is the decoded form of the listed "R&-D", and the SELECT goes out as listed.
        EXPECT_TRUE(client.get_mail_list("R&D", 0, 50));
        EXPECT_TRUE(client.move_mail("보낸편지함", 4, "&Jjo!"));
        // The readable form of the non-UTF-8 name maps back to its listed raw bytes, sent as a
        // literal.
        EXPECT_TRUE(client.mark_as_read("Sent\xef\xbf\xbd", 4));
        auto found = client.search("보낸", "x");
        ASSERT_TRUE(found);
        EXPECT_EQ(found.value(), (std::vector<std::uint32_t>{2}));
        // The SELECT of an unlisted name is refused, so the mark fails.
        EXPECT_FALSE(client.mark_as_read("새 폴더", 1));
    });
}

TEST(ImapDialog, OutsideTextNeverBecomesASecondCommand) {
    // A folder name holding a quote, a backslash, CRLF, a whole command and non-ASCII bytes. It is
    // 28 bytes long, so it goes out as `{28}` and the CRLF inside travels as literal data.
    const std::string evil = "x\"\\\r\nA3 CREATE Injected\r\n\xed\x95\x9c";
    const std::string n = std::to_string(evil.size());
    // Three ASCII bytes and three non-ASCII bytes give the 6-byte LOGIN literal.
    const std::string password = "x\"\\\xed\x95\x9c";  // not ASCII: a literal
    Dialog d;
    // The failed SELECT of the odd name leaves no folder open, so the move first SELECTs INBOX
    // again; the target of the move is the same 28-byte literal.
    d.s(kGreeting)
        .c("A1 LOGIN \"alice@example.test\" {6}").s("+ go").c_raw(password).s(kLoggedIn)
        .c("A2 SELECT {" + n + "}").s("+ go").c_raw(evil).s("A2 NO [NONEXISTENT] no")
        .c("A3 SELECT \"INBOX\"").s("A3 OK")
        .c("A4 UID MOVE 1 {" + n + "}").s("+ go").c_raw(evil).s("A4 NO [TRYCREATE] no")
        .c("A5 LOGOUT").s("A5 OK");
    play(d, [&](ImapClient& client) {
        auto list = client.get_mail_list(evil, 0, 50);
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().display(), "폴더 선택 실패");
        // `causes()` holds the server's refusal as status word and quoted text.
        EXPECT_EQ(list.error().causes(), std::vector<std::string>{"NO \"[NONEXISTENT] no\""});
        auto moved = client.move_mail("INBOX", 1, evil);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().display(), "메일 이동 실패");
    }, password);
}

TEST(ImapDialog, ServerWithoutMoveFailsTheMove) {
    Dialog d;
    // The greeting lists no MOVE, but the login answer `kLoggedIn` does.
    d.s("* OK [CAPABILITY IMAP4rev1] no move here")
        .c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
        .c("A2 SELECT \"INBOX\"").s("* 1 EXISTS").s("A2 OK")
        .c("A3 UID MOVE 1 \"Trash\"").s("A3 BAD Error in IMAP command UID MOVE: Unknown command.")
        .c("A4 LOGOUT").s("A4 OK");
    play(d, [&](ImapClient& client) {
        auto r = client.move_mail("INBOX", 1, "Trash");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "메일 이동 실패");
        // `long_form()` is the shown text, a blank line, "Caused by:" and each cause indented by
        // four spaces.
        EXPECT_EQ(r.error().long_form(),
                  "메일 이동 실패\n\nCaused by:\n    BAD \"Error in IMAP command UID MOVE: Unknown command.\"");
    });  // the destructor logs out
}

TEST(ImapDialog, GetMailEdgeAnswers) {
    Dialog d;
    // Three fetches of UID 9 with one SELECT between them; since each fetch ends in a tagged
    // answer, INBOX stays selected for the next call.
    d.s(kGreeting)
        .c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
        // no FETCH for the UID at all (only another message's flags)
        .c("A2 SELECT \"INBOX\"").s("A2 OK")
        .c("A3 UID FETCH 9 (FLAGS BODY[] ENVELOPE)").s("* 1 FETCH (UID 3 FLAGS ())").s("A3 OK")
        // the UID answers, without its body (INBOX is still open)
        .c("A4 UID FETCH 9 (FLAGS BODY[] ENVELOPE)").s("* 4 FETCH (UID 9 FLAGS ())").s("A4 OK")
        // the fetch itself refused
        .c("A5 UID FETCH 9 (FLAGS BODY[] ENVELOPE)").s("A5 NO fetch refused")
        .c("A6 LOGOUT").s("A6 OK");
    play(d, [&](ImapClient& client) {
        // Only a FETCH for UID 3 comes back, so the message counts as not found.
        EXPECT_EQ(client.get_mail("INBOX", 9).error().display(), "메일을 찾을 수 없음");
        // UID 9 answers with flags only; with no BODY[] the error differs from not found.
        EXPECT_EQ(client.get_mail("INBOX", 9).error().display(), "메일 본문 없음");
        // A NO to the fetch itself gives a third, separate error.
        EXPECT_EQ(client.get_mail("INBOX", 9).error().display(), "메일 본문 조회 실패");
    });
}

TEST(ImapDialog, ABrokenConnectionFailsTheListAndShowsInTheNextOperation) {
    // Only a server's refusal keeps a folder with 0 counts; a connection that ends before the
    // list or in the middle of its batch fails the list, and the session stays broken.
    Dialog before;
    // The connection ends right after login, before the LIST answer.
    before.s(kGreeting).c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn).close();
    Dialog inside;
    inside.s(kGreeting).c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
        .c("A2 LIST \"\" \"*\"")
        .s("* LIST () \"/\" INBOX").s("* LIST () \"/\" Gone").s("* LIST () \"/\" Later").s("A2 OK")
        .c("A3 EXAMINE \"INBOX\"").s("* 2 EXISTS").s("A3 OK")
        .c("A4 UID SEARCH UNSEEN").s("* SEARCH 1").s("A4 OK")
        .c("A5 EXAMINE \"Gone\"").s("A5 NO [NONEXISTENT] gone")
        .c("A6 UID SEARCH UNSEEN").s("A6 BAD no mailbox")
        .c("A7 EXAMINE \"Later\"").s("* 3 EX")
        .close();
    // Both dialogs must give the same outcome: the list fails with one I/O cause, the session
    // still counts as open, the next operation fails, and logout reports failure but ends the
    // session.
    for (const Dialog* d : {&before, &inside}) {
        DialogServer server(*d);
        ImapClient client(config(), server.opener());
        ASSERT_TRUE(client.connect("pw"));
        auto folders = client.list_folders();
        ASSERT_FALSE(folders);
        EXPECT_EQ(folders.error().display(), "폴더 목록 조회 실패");
        ASSERT_EQ(folders.error().causes().size(), 1u);
        // Only one cause, and it starts "I/O error: ", even though folders earlier in the batch
        // were answered.
        EXPECT_EQ(folders.error().causes()[0].rfind("I/O error: ", 0), 0u) << folders.error().long_form();
        EXPECT_TRUE(client.has_session());  // not noticed until logout
        auto next = client.get_mail_list("INBOX", 0, 10);
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().display(), "폴더 선택 실패");
        auto out = client.logout();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().display(), "로그아웃 실패");
        // A failed logout still leaves no session.
        EXPECT_FALSE(client.has_session());
    }
}

TEST(ImapDialog, ManyFoldersFromAServerThatStopsReadingListWithTheirCounts) {
    // The server reads no command while more than 16 KiB of its answers wait unread, and the
    // connection holds 64 KiB of unread commands: sending all 6,000 commands at once (180 KiB)
    // would wait for ever.
    constexpr int kFolders = 3000;
    // Numbering from 10000 gives every name the same width, so sorting the names alphabetically
    // keeps folder i at index i.
    auto name = [](int i) { return "Folder " + std::to_string(10000 + i); };
    Dialog d;
    // 16u << 10 is 16,384 bytes of unread answers and 64u << 10 is 65,536 bytes of unread
    // commands; the client has to send the EXAMINE and SEARCH pairs in smaller groups and read
    // answers between them.
    d.stop_reading_while_unread(16u << 10, 64u << 10);
    d.s(kGreeting).c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn).c("A2 LIST \"\" \"*\"");
    for (int i = 0; i < kFolders; ++i) d.s("* LIST (\\HasNoChildren) \"/\" \"" + name(i) + "\"");
    d.s("A2 OK");
    // Two tags per folder: 3,000 folders use A3 to A6002, so the SELECT is A6003, the search A6004
    // and the logout A6005.
    int tag = 3;
    for (int i = 0; i < kFolders; ++i) {
        const std::string examine = "A" + std::to_string(tag++), unseen = "A" + std::to_string(tag++);
        d.c(examine + " EXAMINE \"" + name(i) + "\"")
            .s("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)")
            .s("* " + std::to_string(i % 7 + 1) + " EXISTS")
            .s(examine + " OK [READ-ONLY] Examine completed")
            .c(unseen + " UID SEARCH UNSEEN").s("* SEARCH " + std::to_string(i + 1)).s(unseen + " OK");
    }
    const std::string select = "A" + std::to_string(tag++), search = "A" + std::to_string(tag++);
    d.c(select + " SELECT \"INBOX\"").s("* 1 EXISTS").s(select + " OK")
        .c(search + " UID SEARCH OR SUBJECT \"x\" FROM \"x\"").s("* SEARCH 1").s(search + " OK");
    const std::string logout = "A" + std::to_string(tag++);
    d.c(logout + " LOGOUT").s(logout + " OK");
    play(d, [&](ImapClient& client) {
        auto folders = client.list_folders();
        ASSERT_TRUE(folders) << folders.error().long_form();
        ASSERT_EQ(folders.value().size(), static_cast<std::size_t>(kFolders));
        // Folder 0: one UID unread and 0 % 7 + 1 = 1 message in total.
        EXPECT_EQ(folders.value()[0], (FolderInfo{name(0), name(0), 1, 1}));
        // Folder 2999: 2999 % 7 = 3, so the total is 4.
        EXPECT_EQ(folders.value()[kFolders - 1],
                  (FolderInfo{name(kFolders - 1), name(kFolders - 1), 1, (kFolders - 1) % 7 + 1}));
        // The same session goes on.
        auto found = client.search("INBOX", "x");
        ASSERT_TRUE(found) << found.error().long_form();
        EXPECT_EQ(found.value(), (std::vector<std::uint32_t>{1}));
    });
}

TEST(ImapDialog, ConnectFailuresKeepTheOlderSession) {
    Dialog d;
    d.s(kGreeting)
        .c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
        .c("A2 LIST \"\" \"*\"").s("A2 OK")
        .c("A3 LOGOUT").s("A3 OK")
        .next_connection()
        .close();  // the second connection ends before its greeting
    DialogServer server(d);
    ImapClient client(config(), server.opener());
    ASSERT_TRUE(client.connect("pw"));
    // The second attempt gets no greeting at all; it fails without dropping the first session.
    auto again = client.connect("pw");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "IMAP 서버 연결 실패");
    EXPECT_TRUE(client.has_session());
    // This LIST goes over the first connection, so the failed connect left nothing half-open.
    auto folders = client.list_folders();  // the first session still works
    ASSERT_TRUE(folders) << folders.error().long_form();
    EXPECT_TRUE(folders.value().empty());
    EXPECT_TRUE(client.logout());
    EXPECT_EQ(server.finish(), d.expected);
}

// Each case checks whether the server's NO text is hidden because it contains any form of the
// credentials that went out on the wire.
TEST(ImapDialog, LoginFailureIsHiddenWholeForEveryFormThatWentOut) {
    struct Case {
        const char* what;
        std::string password, login_line, answer;
        bool hidden;
    };
    const std::string user = "\"alice@example.test\"";
    const Case cases[] = {
        {"as typed", "pw-9", "A1 LOGIN " + user + " \"pw-9\"", "A1 NO bad password pw-9", true},
        {"quoted with escapes", "S3cr\"et\\pw", "A1 LOGIN " + user + " \"S3cr\\\"et\\\\pw\"",
         "A1 NO rejected S3cr\\\"et\\\\pw", true},
        {"the user name", "pw-9", "A1 LOGIN " + user + " \"pw-9\"", "A1 NO who is alice@example.test?",
         true},
        // A short password inside a known phrase: the phrase is hidden, never cut into pieces.
        {"short", "a", "A1 LOGIN " + user + " \"a\"", "A1 NO Authentication failed.", true},
        {"neither", "pw-9", "A1 LOGIN " + user + " \"pw-9\"", "A1 NO [AUTHENTICATIONFAILED] Nope.",
         false},
    };
    for (const auto& c : cases) {
        Dialog d;
        d.s(kGreeting).c(c.login_line).s(c.answer);
        DialogServer server(d);
        ImapClient client(config(), server.opener());
        auto r = client.connect(c.password);
        ASSERT_FALSE(r) << c.what;
        const std::string shown = c.hidden ? "<server text hidden: it held the credentials>"
                                           : c.answer.substr(6);
        EXPECT_EQ(r.error().display(), "로그인 실패: No(" + debug_quote(shown) + ")") << c.what;
        EXPECT_EQ(server.finish(), d.expected) << c.what;
    }
    // The literal form is the password's own bytes.
    const std::string password = "\xed\x95\x9c-pw";
    Dialog d;
    d.s(kGreeting).c("A1 LOGIN \"alice@example.test\" {6}").s("+ go").c_raw(password)
        .s("A1 NO no such " + password);
    DialogServer server(d);
    ImapClient client(config(), server.opener());
    auto r = client.connect(password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "로그인 실패: No(\"<server text hidden: it held the credentials>\")");
    EXPECT_EQ(server.finish(), d.expected);
}


TEST(ImapDialog, FolderNamesCannotForgeLogRecords) {
    // Names with CRLF followed by a line shaped like a log record, terminal escape sequences, an
    // embedded NUL and CRLF inside a name that looks like Sent.
    const std::string names[] = {
        "Evil\r\n[2026-01-01 00:00:00.000] [velmorind] [error] forged",
        "Esc\x1b[31mred\x1b[0m",
        std::string("Nul\0x", 5),
        "Sent\r\nforged",
    };
    // Every name is listed as a literal announcing its byte count.
    auto lit = [](const std::string& n) { return "{" + std::to_string(n.size()) + "}"; };
    Dialog d;
    d.s(kGreeting).c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn);
    auto list = [&](const std::string& tag) {
        d.c(tag + " LIST \"\" \"*\"");
        // `s_bytes` sends the name and its CRLF unchanged.
        for (const auto& n : names) d.s("* LIST () \"/\" " + lit(n)).s_bytes(n + "\r\n");
        d.s(tag + " OK");
    };
    list("A2");
    // EXAMINE of each (the name with NUL is refused before sending): not found.
    d.c("A3 EXAMINE " + lit(names[0])).s("+ go").c_raw(names[0]).s("A3 NO [NONEXISTENT] no");
    d.c("A4 EXAMINE " + lit(names[1])).s("+ go").c_raw(names[1]).s("A4 NO [NONEXISTENT] no");
    d.c("A5 EXAMINE " + lit(names[3])).s("+ go").c_raw(names[3]).s("A5 NO [NONEXISTENT] no");
    list("A6");
    // name 3 is taken as the sent folder and goes back as a literal. The refusal text holds an
    // escape sequence and a BEL that must not reach the log either.
    d.c("A7 APPEND " + lit(names[3])).s("+ go").c_raw(names[3] + " () {3}").s("A7 NO [TRYCREATE] \x1b]0;x\x07");
    d.c("A8 LOGOUT").s("A8 OK");
    LogCapture logs;
    play(d, [&](ImapClient& client) {
        auto folders = client.list_folders();
        ASSERT_TRUE(folders) << folders.error().long_form();
        auto saved = client.save_to_sent("hi!");
        ASSERT_FALSE(saved);
        // Writes the save error through the logger, so the server's refusal text must also come
        // out of the log free of control bytes.
        velmorind::log::get(velmorind::log::kImap)->warn("{}", saved.error().long_form());
    });
    const std::string text = logs.text();
    // Neither CR, ESC, NUL nor BEL may reach the log. A line feed is allowed only between records,
    // which is why the two searches look for a line feed followed by text taken from a name.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    EXPECT_EQ(text.find("\nforged"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n[2026-01-01"), std::string::npos) << text;
    // Control characters in names show as escapes such as `\r\n` inside the record.
    EXPECT_TRUE(logs.has("info", "보낸편지함에 메일 저장: \"Sent\\r\\nforged\"")) << text;
    EXPECT_TRUE(logs.has("warning", "폴더 '\"Nul\\0x\"' 선택 실패: Validate(\"argument holds a NUL byte\")"))
        << text;
}

TEST(ImapDialog, TheFolderOpenReadWriteServesWithoutAnotherSelect) {
    Dialog d;
    // SELECT answers READ-WRITE with 120 messages; the newest 50 are 120 - 50 + 1 = 71 to 120.
    d.s(kGreeting).c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
        .c("A2 SELECT \"INBOX\"").s("* 120 EXISTS").s("A2 OK [READ-WRITE] done")
        .c("A3 FETCH 71:120 (UID FLAGS ENVELOPE)").s("A3 OK")
        // open: no SELECT; a new message is told on the way (121)
        .c("A4 UID STORE 9 +FLAGS (\\Seen)").c("A5 UID FETCH 9 (FLAGS BODY[] ENVELOPE)")
        .s("* 121 EXISTS").s("A4 OK").s("A5 OK")
        .c("A6 UID STORE 7 +FLAGS (\\Deleted)").s("A6 OK")
        .c("A7 EXPUNGE").s("* 3 EXPUNGE").s("A7 OK")  // 120
        // the list asks for news first: another client expunged one (119)
        .c("A8 NOOP").s("* 1 EXPUNGE").s("A8 OK")
        .c("A9 FETCH 70:119 (UID FLAGS ENVELOPE)").s("A9 OK")
        .c("A10 UID MOVE 5 \"Trash\"").s("* 2 EXPUNGE").s("A10 OK")  // 118
        .c("A11 NOOP").s("A11 OK")
        .c("A12 FETCH 69:118 (UID FLAGS ENVELOPE)").s("A12 OK")
        // another folder, open read-only: selected again for every operation
        .c("A13 SELECT \"Archive\"").s("* 1 EXISTS").s("A13 OK [READ-ONLY] done")
        .c("A14 UID SEARCH OR SUBJECT \"x\" FROM \"x\"").s("A14 OK")
        .c("A15 SELECT \"Archive\"").s("* 1 EXISTS").s("A15 OK [READ-ONLY] done")
        .c("A16 UID STORE 1 +FLAGS (\\Seen)").s("A16 NO read-only")
        // after a failed command its news is unknown: selected again
        .c("A17 SELECT \"INBOX\"").s("* 118 EXISTS").s("A17 OK")
        .c("A18 UID STORE 3 +FLAGS (\\Seen)").s("A18 NO [SERVERBUG] oops")
        .c("A19 SELECT \"INBOX\"").s("* 118 EXISTS").s("A19 OK")
        .c("A20 UID STORE 3 +FLAGS (\\Seen)").s("A20 OK")
        // the folder list's EXAMINEs leave no folder open read-write
        .c("A21 LIST \"\" \"*\"").s("A21 OK")
        .c("A22 SELECT \"INBOX\"").s("* 118 EXISTS").s("A22 OK")
        .c("A23 UID STORE 3 +FLAGS (\\Seen)").s("A23 OK")
        // a failed SELECT leaves none open
        .c("A24 SELECT \"Gone\"").s("A24 NO [NONEXISTENT] no")
        .c("A25 SELECT \"INBOX\"").s("* 118 EXISTS").s("A25 OK")
        .c("A26 UID SEARCH OR SUBJECT \"x\" FROM \"x\"").s("A26 OK")
        // the message came within a refused mark's answer: it is not fetched again
        .c("A27 UID STORE 4 +FLAGS (\\Seen)").c("A28 UID FETCH 4 (FLAGS BODY[] ENVELOPE)")
        .s("* 1 FETCH (UID 4 FLAGS (\\Seen) BODY[] {10}").s("Subject: x)")
        .s("A27 NO [SERVERBUG] no").s("A28 OK")
        .c("A29 LOGOUT").s("A29 OK");
    LogCapture logs;
    play(d, [&](ImapClient& client) {
        EXPECT_TRUE(client.get_mail_list("INBOX", 0, 50));
        // The open reports not found, and the news it received still counts: the later totals
        // start from 121.
        EXPECT_EQ(client.open_mail("INBOX", 9).error().display(), "메일을 찾을 수 없음");
        EXPECT_TRUE(client.delete_mail("INBOX", 7));
        // This list sends NOOP first and logs the total of 119.
        EXPECT_TRUE(client.get_mail_list("INBOX", 0, 50));
        EXPECT_TRUE(client.move_mail("INBOX", 5, "Trash"));
        EXPECT_TRUE(client.get_mail_list("INBOX", 0, 50));
        EXPECT_TRUE(client.search("Archive", "x"));
        // The second SELECT of Archive is needed because a read-only folder is not kept open; the
        // server then refuses the mark.
        EXPECT_FALSE(client.mark_as_read("Archive", 1));
        // A server refusal leaves the folder's state unknown; the next mark SELECTs INBOX again.
        EXPECT_FALSE(client.mark_as_read("INBOX", 3));
        EXPECT_TRUE(client.mark_as_read("INBOX", 3));
        // The list has no folders to EXAMINE, yet afterwards INBOX still counts as not open.
        EXPECT_TRUE(client.list_folders());
        EXPECT_TRUE(client.mark_as_read("INBOX", 3));
        // After a failed SELECT no folder is open, so the next search SELECTs INBOX again.
        EXPECT_EQ(client.mark_as_read("Gone", 1).error().display(), "폴더 선택 실패");
        EXPECT_TRUE(client.search("INBOX", "x"));
        // The fetch of UID 4 (with a 10-byte body, "Subject: x") comes in before the mark's NO.
        // The client keeps that message and does not fetch it again, even though the mark failed.
        EXPECT_TRUE(client.open_mail("INBOX", 4));
    });
    EXPECT_TRUE(logs.has("info", "폴더 '\"INBOX\"' 에 총 119 개의 메일이 있습니다")) << logs.text();
    EXPECT_TRUE(logs.has("info", "폴더 '\"INBOX\"' 에 총 118 개의 메일이 있습니다")) << logs.text();
}

// ---- Servers at the edges: answer order, greetings, refused marks, names they list --------

namespace {

// Login, INBOX opened, and the mark and fetch of message 8 sent together.
Dialog opening_message_8() {
    Dialog d;
    d.s(kGreeting).c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
        .c("A2 SELECT \"INBOX\"").s("* 2 EXISTS").s("A2 OK [READ-WRITE] done")
        .c("A3 UID STORE 8 +FLAGS (\\Seen)").c("A4 UID FETCH 8 (FLAGS BODY[] ENVELOPE)");
    return d;
}

// The server's FETCH answer with message 8's body.
void message_8(Dialog& d, const std::string& flags) {
    d.s("* 2 FETCH (UID 8 FLAGS (" + flags + ") BODY[] {51}")
        .s("Subject: Re: hi").s("Message-ID: <m8@y.test>").s("").s("hello")
        .s(" ENVELOPE (NIL \"Re: hi\" NIL NIL NIL NIL NIL NIL NIL NIL))");
}

}  // namespace

TEST(ImapDialog, TaggedAnswersInAnotherOrderEndTheirOwnCommands) {
    // A4 completes before A3. The client must match each tagged answer to its own command, not to
    // the oldest one waiting.
    Dialog d = opening_message_8();
    // The fetch ends first, the mark's flag update and end come after it.
    message_8(d, "\\Seen");
    d.s("A4 OK fetched").s("* 2 FETCH (FLAGS (\\Seen) UID 8)").s("A3 OK stored")
        // The folder batch: a pair ended in reverse, its data before both ends.
        .c("A5 LIST \"\" \"*\"").s("* LIST () \"/\" INBOX").s("* LIST () \"/\" Sent").s("A5 OK")
        .c("A6 EXAMINE \"INBOX\"").c("A7 UID SEARCH UNSEEN").c("A8 EXAMINE \"Sent\"")
        .c("A9 UID SEARCH UNSEEN")
        .s("* 2 EXISTS").s("* SEARCH 7").s("A7 OK").s("A6 OK [READ-ONLY]")
        .s("* 3 EXISTS").s("A8 OK [READ-ONLY]").s("* SEARCH 4 5").s("A9 OK")
        // A tag that no command in flight carries is still a protocol error.
        .c("A10 SELECT \"INBOX\"").s("* 2 EXISTS").s("A10 OK")
        .c("A11 UID STORE 9 +FLAGS (\\Seen)").c("A12 UID FETCH 9 (FLAGS BODY[] ENVELOPE)")
        .s("A4 OK again");
    play(d, [&](ImapClient& client) {
        auto mail = client.open_mail("INBOX", 8);
        ASSERT_TRUE(mail) << mail.error().long_form();
        EXPECT_EQ(mail.value().body_text, "hello\r\n");
        auto folders = client.list_folders();
        ASSERT_TRUE(folders) << folders.error().long_form();
        EXPECT_EQ(folders.value(), (std::vector<FolderInfo>{{"INBOX", "INBOX", 1, 2},
                                                             {"Sent", "Sent", 2, 3}}));
        auto stray = client.open_mail("INBOX", 9);
        ASSERT_FALSE(stray);
        EXPECT_NE(stray.error().long_form().find("response for an unknown tag"), std::string::npos)
            << stray.error().long_form();
    });
}

TEST(ImapDialog, AByeGreetingFailsTheConnectWithTheServersReason) {
    Dialog d;
    // The BYE comes with no LOGIN sent, and the server closes this first connection.
    d.s("* BYE [UNAVAILABLE] Maximum number of connections").close()
        // PREAUTH goes on as OK does: LOGIN is sent.
        .next_connection()
        .s("* PREAUTH [CAPABILITY IMAP4rev1 MOVE] ready")
        .c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
        .c("A2 LOGOUT").s("A2 OK");
    DialogServer server(d);
    {
        ImapClient client(config(), server.opener());
        // The same client object connects again after a refused greeting.
        auto refused = client.connect("pw");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "IMAP 서버 연결 실패");
        // The BYE's code and text survive in the long form of the error.
        EXPECT_NE(refused.error().long_form().find("BYE \"[UNAVAILABLE] Maximum number of connections\""),
                  std::string::npos)
            << refused.error().long_form();
        EXPECT_FALSE(client.has_session());
        EXPECT_TRUE(client.connect("pw"));
    }
    // The second connection sent LOGIN after PREAUTH and LOGOUT when the client was destroyed,
    // matching the dialog.
    EXPECT_EQ(server.finish(), d.expected);
}

TEST(ImapDialog, ARefusedMarkDoesNotFetchTheMessageAgain) {
    Dialog d = opening_message_8();
    // The mark is refused before the message arrives; the message then comes without \Seen.
    d.s("A3 NO [SERVERBUG] cannot mark");
    message_8(d, "");
    // The next client line is LOGOUT: the open did not repeat the fetch.
    d.s("A4 OK").c("A5 LOGOUT").s("A5 OK");
    play(d, [&](ImapClient& client) {
        auto mail = client.open_mail("INBOX", 8);
        ASSERT_TRUE(mail) << mail.error().long_form();
        EXPECT_EQ(mail.value().body_text, "hello\r\n");
        // Read state comes from the fetched flags, which do not show \Seen.
        EXPECT_FALSE(mail.value().is_read);
    });
}

TEST(ImapDialog, AListedNameWithAControlCharacterGoesBackAsListed) {
    // GNU Mailutils imap4d lists a name with a TAB in modified UTF-7.
    Dialog d;
    d.s(kGreeting).c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
        .c("A2 LIST \"\" \"*\"").s("* LIST () \"/\" INBOX").s("* LIST () \"/\" \"Tab&AAk-Name\"").s("A2 OK")
        .c("A3 EXAMINE \"INBOX\"").c("A4 UID SEARCH UNSEEN").c("A5 EXAMINE \"Tab&AAk-Name\"")
        .c("A6 UID SEARCH UNSEEN")
        .s("* 0 EXISTS").s("A3 OK").s("A4 OK").s("* 1 EXISTS").s("A5 OK").s("* SEARCH 3").s("A6 OK")
        .c("A7 SELECT \"Tab&AAk-Name\"").s("* 1 EXISTS").s("A7 OK [READ-WRITE]")
        .c("A8 FETCH 1:1 (UID FLAGS ENVELOPE)").s("A8 OK")
        .c("A9 UID MOVE 3 \"Tab&AAk-Name\"").s("A9 OK")
        .c("A10 LOGOUT").s("A10 OK");
    play(d, [&](ImapClient& client) {
        auto folders = client.list_folders();
        ASSERT_TRUE(folders) << folders.error().long_form();
        ASSERT_EQ(folders.value().size(), 2u);
        // The name holds the TAB as read from the listed name, while every command sends the name
        // exactly as listed.
        EXPECT_EQ(folders.value()[1], (FolderInfo{"Tab\tName", "Tab\tName", 1, 1}));
        EXPECT_TRUE(client.get_mail_list("Tab\tName", 0, 50));
        // Both the source and the target of the move go out as the listed name.
        EXPECT_TRUE(client.move_mail("Tab\tName", 3, "Tab\tName"));
    });
}

TEST(ImapDialog, TheSentCopyAndTheDefaultFolderCheckAgree) {
    Dialog d;
    // Drafts, Trash and Spam are listed, so only Sent is created; "Sentry" is not taken as Sent by
    // either the default check or the copy.
    d.s(kGreeting).c("A1 LOGIN \"alice@example.test\" \"pw\"").s(kLoggedIn)
        // Sentry is no Sent folder: connect creates Sent, and the copy goes there.
        .c("A2 LIST \"\" \"*\"")
        .s("* LIST () \"/\" INBOX").s("* LIST () \"/\" Sentry").s("* LIST () \"/\" Drafts")
        .s("* LIST () \"/\" Trash").s("* LIST () \"/\" Spam").s("A2 OK")
        .c("A3 CREATE \"Sent\"").s("A3 OK")
        .c("A4 LIST \"\" \"*\"")
        .s("* LIST () \"/\" INBOX").s("* LIST () \"/\" Sent").s("* LIST () \"/\" Sentry").s("A4 OK")
        .c("A5 APPEND \"Sent\" () {3}").s("+ go").c("hi!").s("A5 OK")
        // An archive's Sent, listed first (alphabetically), is passed over for the account's.
        .c("A6 LIST \"\" \"*\"")
        .s("* LIST (\\HasChildren) \"/\" Archive").s("* LIST () \"/\" Archive/Sent")
        .s("* LIST () \"/\" INBOX").s("* LIST () \"/\" Sent").s("A6 OK")
        .c("A7 APPEND \"Sent\" () {3}").s("+ go").c("hi!").s("A7 OK")
        .c("A8 LOGOUT").s("A8 OK");
    play(d, [&](ImapClient& client) {
        EXPECT_TRUE(client.ensure_default_folders());
        EXPECT_TRUE(client.save_to_sent("hi!"));
        EXPECT_TRUE(client.save_to_sent("hi!"));
    });
}
