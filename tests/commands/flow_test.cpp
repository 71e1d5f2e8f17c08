// The commands against the real Dovecot and Postfix of tests/mailserver/with-mail-servers.sh.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include "command_test_util.hpp"
#include "mail/imap/connection.hpp"
#include "support/imap_fake_server.hpp"
#include "support/imap_time_limits.hpp"

namespace velmorind::commands {
namespace {
namespace fs = std::filesystem;

using namespace test;

// Returns an empty string instead of null when the variable is unset, so callers can concatenate
// paths and arguments without checks. An unset VM_TEST_DIR turns the rawlog paths into relative
// ones.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct Account {
    std::string local, domain, password;
    std::string address() const { return local + "@" + domain; }
};

// A fresh, empty account on the test servers.
Account fresh_account(const std::string& domain = env("VM_TEST_DOMAIN")) {
    // The function-local counter, together with the process id, keeps every account name unique
    // across calls and across concurrent test processes. With pid 4321, the second call yields
    // local "cmd4321x2" and password pw"2, with a literal quote before the 2.
    static int counter = 0;
    Account a{"cmd" + std::to_string(getpid()) + "x" + std::to_string(++counter), domain,
              "pw\"" + std::to_string(counter)};
    // The script path is built from VELMORIND_SOURCE_DIR, so the helper works whatever the current
    // directory is.
    const std::string script = std::string(VELMORIND_SOURCE_DIR) + "/tests/mailserver/add-user.sh";
    // The password holds a double quote (sent escaped in LOGIN); the shell sees it quoted.
    const std::string cmd = script + " '" + a.address() + "' '" + a.password + "'";
    // This uses EXPECT rather than ASSERT because the function returns a value. A failed script is
    // recorded, and the test goes on to fail later at connect.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Dovecot does not always see a just-added user at once: wait until it can log in.
    mail::MailConfig config{a.address(), a.address(), "mail." + domain, "mail." + domain, 993, 587, true};
    // Up to 50 attempts 100 ms apart, about 5 seconds. If no attempt succeeds, the loop simply
    // ends and the failure shows up in the caller's own connect.
    for (int i = 0; i < 50; ++i) {
        // Each attempt builds a new client, so a failed login leaves nothing behind for the next
        // try.
        mail::ImapClient probe(config);
        if (probe.connect(a.password)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The probe's traffic is not the tests' business.
    std::error_code ec;
    // The error_code overloads make a missing rawlog directory end the loop quietly. Deleting the
    // probe's files means later LOGOUT counts start from zero and only see the test's own
    // sessions.
    for (const auto& e : fs::directory_iterator(fs::path(env("VM_TEST_DIR")) / "rawlog" / a.address(), ec))
        fs::remove(e.path(), ec);
    return a;
}

// By default only the local part is sent as the user name, which makes connect build the address
// from `server`. With with_domain, the full address goes out as it stands.
json connect_args(const Account& a, bool with_domain = false) {
    return {{"server", a.domain},
            {"username", with_domain ? a.address() : a.local},
            {"password", a.password}};
}

// Builds send_mail arguments with no cc and a plain-text body. The body repeats the subject, so
// each message is recognisable in the server logs.
json send_args(std::vector<std::string> to, const std::string& subject) {
    return {{"to", to}, {"cc", json::array()}, {"subject", subject}, {"body", "본문 " + subject},
            {"isHtml", false}};
}

// Everything the client sent to Dovecot for this account so far.
std::string rawlog(const Account& a) {
    // Concatenates every ".in" file of the account's rawlog directory. Other extensions are
    // skipped, and a missing directory gives an empty string without throwing.
    std::string all;
    const fs::path dir = fs::path(env("VM_TEST_DIR")) / "rawlog" / a.address();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().extension() != ".in") continue;
        std::ifstream in(e.path());
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    // Each search restarts one character past the previous hit, so overlapping matches are
    // counted. For example, "aa" occurs twice in "aaa".
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Each test gets a fresh AppState and Runtime, so slots, status and worker threads never carry
// over between tests.
class Flow : public ::testing::Test {
protected:
    void SetUp() override {
        // Fails at once outside the server wrapper: without VM_TEST_DIR, every rawlog and Dovecot
        // log path would be wrong.
        if (!std::getenv("VM_TEST_DIR")) GTEST_FAIL() << "run under tests/mailserver/with-mail-servers.sh";
    }
    // Clears any job hook a test installed. A throwing or gating hook left in place would break
    // the next test's jobs.
    void TearDown() override { testing::set_job_hook(nullptr); }

    json list(const std::string& folder) {
        // Lists up to 50 messages from the start of `folder`, which is more than any test here
        // puts in one folder.
        auto r = call(state, rt, "get_mail_list", {{"folder", folder}, {"start", 0}, {"count", 50}});
        EXPECT_TRUE(r.ok) << r.body;
        // On failure this returns an empty array rather than throwing, so callers' size checks
        // fail cleanly.
        return r.ok ? json::parse(r.body) : json::array();
    }
    // Waits (by polling the list) until `folder` holds `n` messages; delivery is asynchronous.
    json wait_for_messages(const std::string& folder, std::size_t n) {
        // Polls up to 300 times at 50 ms, giving delivery about 15 seconds.
        for (int i = 0; i < 300; ++i) {
            json l = list(folder);
            if (l.size() >= n) return l;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "no mail arrived in " << folder;
        return json::array();
    }
    std::string slot_email() {
        // Reads under the IMAP slot lock. It gives an empty string both when no client exists and
        // when a job has borrowed it.
        auto imap = state.imap.lock();
        return imap->client ? imap->client->config().email : "";
    }

    AppState state;
    Runtime rt{RuntimeOptions{4, 8}};
};

// A connect with only a local user name must build the full address and both hosts from `server`,
// log five fixed info lines, and create the default folders.
TEST_F(Flow, ConnectBuildsTheAccountFromDomainAndUserName) {
    Account a = fresh_account();
    LogCapture logs;
    EXPECT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    EXPECT_EQ(logs.commands_lines(),
              (std::vector<std::string>{
                  "info 연결 시도: \"" + a.local + "@" + a.domain + "\"",
                  "info IMAP 서버: \"mail." + a.domain + "\":993", "info IMAP 연결 스레드 시작",
                  "info IMAP 연결 성공", "info 연결 완료"}));
    // No log record, at any level, may contain the password.
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(a.password), std::string::npos);
    EXPECT_EQ(call(state, rt, "get_connection_status"), ok("\"Connected\""));
    {
        auto config = state.mail_config.lock();
        ASSERT_TRUE(config->has_value());
        // The expected configuration: the full address as both email and login name, "mail." plus
        // the domain as both hosts, and ports 993 and 587.
        mail::MailConfig expected{a.address(), a.address(), "mail." + a.domain, "mail." + a.domain,
                                  993, 587, true};
        EXPECT_EQ(**config, expected);
        auto smtp = state.smtp.lock();
        ASSERT_TRUE(smtp->client.has_value());
        EXPECT_EQ(smtp->client->config, expected);
        EXPECT_EQ(smtp->client->password, a.password);
    }
    auto folders = call(state, rt, "get_folders");
    ASSERT_TRUE(folders.ok) << folders.body;
    std::vector<std::string> names;
    for (const auto& f : json::parse(folders.body)) names.push_back(f["name"]);
    // The folder list after connect is checked in this exact order.
    EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Sent", "Drafts", "Trash", "Spam"}));

    // A user name with an at sign is the address as it stands; hosts still come from `server`.
    Account b = fresh_account(env("VM_TEST_DOMAIN2"));
    logs.clear();
    EXPECT_EQ(call(state, rt, "connect", connect_args(b, /*with_domain=*/true)), ok("true"));
    // The attempt line still appends "@" and the domain to a name that already has one. For
    // example, "u@d2" is logged as "u@d2@d2".
    EXPECT_EQ(logs.commands_lines().at(0), "info 연결 시도: \"" + b.address() + "@" + b.domain + "\"");
    // The second connect replaced the slot's client with b's.
    EXPECT_EQ(slot_email(), b.address());
    // The first client was logged out when the second was stored.
    EXPECT_EQ(count_of(rawlog(a), "LOGOUT"), 1);
}

// A refused login must not disturb the stored session. The four log lines are the attempt, server
// and thread lines, and then the connection error.
TEST_F(Flow, WrongPasswordLeavesTheEarlierSessionConnected) {
    Account a = fresh_account();
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    LogCapture logs;
    json bad = connect_args(a);
    bad["password"] = "wrong";
    auto r = call(state, rt, "connect", bad);
    EXPECT_FALSE(r.ok);
    // rfind(prefix, 0) == 0 is a starts-with test: it only looks for a match at position 0.
    EXPECT_EQ(r.body.rfind("로그인 실패: ", 0), 0u) << r.body;
    auto lines = logs.commands_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].rfind("error IMAP 연결 실패: 로그인 실패: ", 0), 0u) << lines[3];
    EXPECT_EQ(call(state, rt, "get_connection_status"), ok("\"Connected\""));
    EXPECT_TRUE(call(state, rt, "get_folders").ok);
    // Zero LOGOUTs shows that a's live session was neither replaced nor closed by the failed
    // attempt.
    EXPECT_EQ(count_of(rawlog(a), "LOGOUT"), 0);

    // The .invalid top-level domain never resolves, so this fails at the connection step, before
    // any login.
    auto unreachable = call(state, rt, "connect",
                            {{"server", "no-such-host.invalid"}, {"username", "u"}, {"password", "p"}});
    EXPECT_EQ(unreachable, err("IMAP 서버 연결 실패"));
    EXPECT_EQ(slot_email(), a.address());
}

// Runs a full cycle on one account: send to self, list, search, read, failed operations, move,
// delete and logout.
TEST_F(Flow, WholeMailFlow) {
    Account a = fresh_account();
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    LogCapture logs;
    EXPECT_EQ(call(state, rt, "send_mail", send_args({a.address()}, "첫 메일")), ok("true"));
    EXPECT_EQ(logs.commands_lines(),
              (std::vector<std::string>{"info 메일 발송 시도: [\"" + a.address() + "\"]",
                                        "info 메일 발송 성공: [\"" + a.address() + "\"]"}));
    // The Sent copy is stored during send_mail itself, so it is listed at once without polling.
    // Delivery to INBOX is asynchronous and needs wait_for_messages.
    json sent = list("Sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["subject"], "첫 메일");

    json inbox = wait_for_messages("INBOX", 1);
    ASSERT_EQ(inbox.size(), 1u);
    const std::uint32_t uid = inbox[0]["uid"];
    EXPECT_EQ(inbox[0]["is_read"], false);

    // The search matches part of the subject and answers a JSON array holding just the one uid.
    auto found = call(state, rt, "search_mail", {{"folder", "INBOX"}, {"query", "첫"}});
    EXPECT_EQ(found, ok("[" + std::to_string(uid) + "]"));
    EXPECT_EQ(call(state, rt, "search_mail", {{"folder", "INBOX"}, {"query", "없는"}}), ok("[]"));

    auto detail = call(state, rt, "get_mail", {{"folder", "INBOX"}, {"uid", uid}});
    ASSERT_TRUE(detail.ok) << detail.body;
    json d = json::parse(detail.body);
    EXPECT_EQ(d["subject"], "첫 메일");
    EXPECT_EQ(d["folder"], "INBOX");
    // Opening the message with get_mail marks it read.
    EXPECT_EQ(list("INBOX")[0]["is_read"], true);

    // A fetch that fails still marks read first (the STORE goes out before the FETCH).
    auto missing = call(state, rt, "get_mail", {{"folder", "INBOX"}, {"uid", 4000000000u}});
    EXPECT_FALSE(missing.ok);
    const std::string log = rawlog(a);
    const auto store = log.find("UID STORE 4000000000");
    ASSERT_NE(store, std::string::npos);
    EXPECT_NE(log.find("UID FETCH 4000000000", store), std::string::npos);

    EXPECT_EQ(call(state, rt, "mark_as_read", {{"folder", "INBOX"}, {"uid", uid}}), ok("true"));
    // A folder that does not exist fails at the select step, and the answer names only that step.
    EXPECT_EQ(call(state, rt, "get_mail_list", {{"folder", "없는폴더"}, {"start", 0}, {"count", 50}}),
              err("폴더 선택 실패"));
    EXPECT_EQ(call(state, rt, "move_mail",
                   {{"folder", "INBOX"}, {"uid", uid}, {"targetFolder", "없는폴더"}}),
              err("메일 이동 실패"));
    // The client is still there and works after failures.
    EXPECT_EQ(call(state, rt, "move_mail", {{"folder", "INBOX"}, {"uid", uid}, {"targetFolder", "Trash"}}),
              ok("true"));
    EXPECT_EQ(list("INBOX").size(), 0u);
    json trash = list("Trash");
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(call(state, rt, "delete_mail", {{"folder", "Trash"}, {"uid", trash[0]["uid"]}}), ok("true"));
    EXPECT_EQ(list("Trash").size(), 0u);

    // logout closes the IMAP session with exactly one LOGOUT and clears the SMTP client and stored
    // config, so a later send has no client.
    EXPECT_EQ(call(state, rt, "logout"), ok("true"));
    EXPECT_EQ(count_of(rawlog(a), "LOGOUT"), 1);
    EXPECT_EQ(call(state, rt, "get_connection_status"), ok("\"Disconnected\""));
    EXPECT_FALSE(state.smtp.lock()->client.has_value());
    EXPECT_FALSE(state.mail_config.lock()->has_value());
    EXPECT_EQ(call(state, rt, "send_mail", send_args({a.address()}, "x")), err("SMTP 클라이언트 없음"));
}

// disconnect closes the IMAP session but keeps the SMTP client. The send still goes out, and only
// the Sent copy is skipped, with a warning.
TEST_F(Flow, DisconnectKeepsTheSenderAndSkipsTheSentCopy) {
    Account a = fresh_account();
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    EXPECT_EQ(call(state, rt, "disconnect"), ok("true"));
    EXPECT_EQ(count_of(rawlog(a), "LOGOUT"), 1);
    EXPECT_EQ(call(state, rt, "get_connection_status"), ok("\"Disconnected\""));
    EXPECT_EQ(call(state, rt, "get_folders"), err("연결되지 않음"));

    LogCapture logs;
    EXPECT_EQ(call(state, rt, "send_mail", send_args({a.address()}, "끊긴 뒤")), ok("true"));
    EXPECT_EQ(logs.commands_lines().back(),
              "warn 보낸편지함 저장 실패 (메일은 발송됨): IMAP 클라이언트 없음");

    // A new connect is needed only to look into INBOX and Sent. The message arrived, but Sent
    // stayed empty.
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    EXPECT_EQ(wait_for_messages("INBOX", 1)[0]["subject"], "끊긴 뒤");
    EXPECT_EQ(list("Sent").size(), 0u);
}

TEST_F(Flow, SendFailuresAndSentCopyFailures) {
    Account a = fresh_account();
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    LogCapture logs;
    // A recipient that is no address fails the whole send, named in the record; a line break
    // in it stays inside its quotes and forges no record of its own.
    EXPECT_EQ(call(state, rt, "send_mail", send_args({a.address(), "not an address"}, "x")), err("메일 발송 실패"));
    EXPECT_EQ(logs.commands_lines().back(),
              "error 메일 발송 실패: 메일 발송 실패\n\nCaused by:\n    not a valid recipient address: \"not an address\"");
    logs.clear();
    // CR and LF in a recipient are logged escaped as \r\n inside the quotes, so each log entry
    // stays a single record.
    EXPECT_EQ(call(state, rt, "send_mail", send_args({"x\r\nERROR forged"}, "x")), err("메일 발송 실패"));
    EXPECT_EQ(logs.commands_lines(),
              (std::vector<std::string>{
                  "info 메일 발송 시도: [\"x\\r\\nERROR forged\"]",
                  "error 메일 발송 실패: 메일 발송 실패\n\nCaused by:\n    not a valid recipient address: \"x\\r\\nERROR forged\""}));

    // A refused SMTP login.
    state.smtp.lock()->client->password = "wrong";
    logs.clear();
    EXPECT_EQ(call(state, rt, "send_mail", send_args({a.address()}, "x")), err("메일 발송 실패"));
    auto lines = logs.commands_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("error 메일 발송 실패: 메일 발송 실패\n\nCaused by:", 0), 0u) << lines[1];
    // No Sent copy is stored when the send itself failed.
    EXPECT_EQ(list("Sent").size(), 0u);
    state.smtp.lock()->client->password = a.password;

    // A poisoned IMAP slot after the send: the message is out, so the answer is true.
    poison(state.imap);
    logs.clear();
    EXPECT_EQ(call(state, rt, "send_mail", send_args({a.address()}, "독")), ok("true"));
    EXPECT_EQ(logs.commands_lines().back(),
              "warn 보낸편지함 저장 실패 (메일은 발송됨): poisoned lock: another task failed inside");
}

// While get_mail_list has borrowed the IMAP client, send_mail finds the slot empty. It still
// sends, and skips the Sent copy instead of waiting for the client to return.
TEST_F(Flow, SendWhileAnotherCommandHasTheClient) {
    Account a = fresh_account();
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    JobGate gate;
    gate.install("get_mail_list_job");
    auto lent = dispatch(state, rt, "get_mail_list", {{"folder", "INBOX"}, {"start", 0}, {"count", 50}});
    gate.wait_arrivals(1);
    LogCapture logs;
    EXPECT_EQ(call(state, rt, "send_mail", send_args({a.address()}, "빌려간 동안")), ok("true"));
    EXPECT_EQ(logs.commands_lines().back(),
              "warn 보낸편지함 저장 실패 (메일은 발송됨): IMAP 클라이언트 없음");
    gate.open();
    EXPECT_TRUE(lent.get().ok);
    // Sent stays empty even after the borrowed client came back, because the copy was not retried.
    EXPECT_EQ(list("Sent").size(), 0u);
    EXPECT_EQ(wait_for_messages("INBOX", 1).size(), 1u);
}

// The send is held at its job while a connect for b replaces the session. When released, its copy
// must not go into b's Sent folder.
TEST_F(Flow, SentCopyNeverLandsInTheNextSession) {
    Account a = fresh_account(), b = fresh_account();
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    JobGate gate;
    gate.install("send_mail_job");
    auto sending = dispatch(state, rt, "send_mail", send_args({a.address()}, "A의 메일"));
    gate.wait_arrivals(1);
    ASSERT_EQ(call(state, rt, "connect", connect_args(b)), ok("true"));
    LogCapture logs;
    gate.open();
    EXPECT_EQ(sending.get(), ok("true"));
    EXPECT_EQ(logs.commands_lines().back(),
              "warn 보낸편지함 저장 실패 (메일은 발송됨): IMAP 클라이언트 없음");
    EXPECT_EQ(list("Sent").size(), 0u);  // B's Sent folder
}

// A connect stores its IMAP client before its SMTP client: a send that copies the older SMTP
// client in between sends for the older account, and its Sent copy must not go to the new one.
TEST_F(Flow, SentCopyNeverLandsInASessionThatConnectIsHalfWayThrough) {
    // b's IMAP client is connected by hand, and its folders are created, so it can stand in the
    // slot exactly as connect would leave it.
    Account a = fresh_account(), b = fresh_account();
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    mail::ImapClient b_client(
        mail::MailConfig{b.address(), b.address(), "mail." + b.domain, "mail." + b.domain, 993, 587, true});
    ASSERT_TRUE(b_client.connect(b.password).ok());
    ASSERT_TRUE(b_client.ensure_default_folders().ok());
    {
        // connect for b, as far as its IMAP slot step.
        auto imap = state.imap.lock();
        imap->client = std::move(b_client);
        // The slot now holds b's client under a new generation, while the SMTP slot and the stored
        // config still belong to a.
        ++imap->generation;
    }
    LogCapture logs;
    // The send goes out through a's SMTP client. Its copy is refused because the IMAP slot belongs
    // to another session.
    EXPECT_EQ(call(state, rt, "send_mail", send_args({a.address()}, "반쯤")), ok("true"));
    EXPECT_EQ(logs.commands_lines().back(),
              "warn 보낸편지함 저장 실패 (메일은 발송됨): IMAP 클라이언트 없음");
    EXPECT_EQ(slot_email(), b.address());
    EXPECT_EQ(list("Sent").size(), 0u);  // b's Sent folder
}

// Checks that a client held by a job is only logged out when it comes back, whether a connect or a
// logout replaced the session meanwhile.
TEST_F(Flow, ConnectOrLogoutWhileAJobHoldsTheOldClient) {
    Account a = fresh_account(), b = fresh_account();
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    {
        JobGate gate;
        gate.install("get_folders_job");
        auto lent = dispatch(state, rt, "get_folders");
        gate.wait_arrivals(1);
        // a's client is out on loan, so the slot is empty when b's client is stored.
        ASSERT_EQ(call(state, rt, "connect", connect_args(b)), ok("true"));
        EXPECT_EQ(count_of(rawlog(a), "LOGOUT"), 0);  // nothing to replace: the slot was empty
        gate.open();
        EXPECT_TRUE(lent.get().ok);  // the old session's own answer
        EXPECT_EQ(slot_email(), b.address());
        // The returning a client found a newer session in the slot and was logged out instead of
        // being put back.
        EXPECT_EQ(count_of(rawlog(a), "LOGOUT"), 1);
        EXPECT_EQ(count_of(rawlog(b), "LOGOUT"), 0);
    }
    {
        JobGate gate;
        gate.install("get_folders_job");
        auto lent = dispatch(state, rt, "get_folders");
        gate.wait_arrivals(1);
        LogCapture logs;
        // logout finishes at once while a job holds b's client. The client's LOGOUT happens only
        // after the gate opens.
        EXPECT_EQ(call(state, rt, "logout"), ok("true"));
        EXPECT_EQ(logs.commands_lines(),
                  (std::vector<std::string>{"info 로그아웃 시작", "info 로그아웃 완료"}));
        gate.open();
        EXPECT_TRUE(lent.get().ok);
        EXPECT_FALSE(slot_has_client(state));
        EXPECT_EQ(count_of(rawlog(b), "LOGOUT"), 1);
        EXPECT_EQ(call(state, rt, "get_connection_status"), ok("\"Disconnected\""));
    }
}

// A job that throws takes the borrowed client down with it. The status stays Connected until a new
// connect stores a client again.
TEST_F(Flow, AFailedJobLosesTheClientAndConnectBringsItBack) {
    Account a = fresh_account();
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    testing::set_job_hook([](std::string_view job) {
        if (job == "get_mail_job") throw std::runtime_error("fault \"in\" job");
    });
    auto r = call(state, rt, "get_mail", {{"folder", "INBOX"}, {"uid", 1}});
    // The error starts with the thread-error text and embeds the exception message with its quotes
    // escaped.
    EXPECT_EQ(r.body.rfind("스레드 오류: task ", 0), 0u);
    EXPECT_NE(r.body.find(" panicked with message \"fault \\\"in\\\" job\""), std::string::npos) << r.body;
    EXPECT_EQ(count_of(rawlog(a), "LOGOUT"), 1);  // went down with the job
    EXPECT_EQ(call(state, rt, "get_folders"), err("연결되지 않음"));
    // The status is left at Connected even though no client is left in the slot.
    EXPECT_EQ(call(state, rt, "get_connection_status"), ok("\"Connected\""));
    testing::set_job_hook(nullptr);
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    EXPECT_TRUE(call(state, rt, "get_folders").ok);
}

// connect stores into the IMAP slot, then the SMTP slot, then the config slot. Poisoning one slot
// stops it at that step, with the earlier steps done and the later ones not, and the status stays
// disconnected in every case.
TEST_F(Flow, ConnectWithPoisonedSlots) {
    Account a = fresh_account(), b = fresh_account();
    const auto poisoned = err("poisoned lock: another task failed inside");
    {
        AppState s;
        poison(s.imap);
        EXPECT_EQ(call(s, rt, "connect", connect_args(a)), poisoned);
        EXPECT_FALSE(s.imap.lock()->client.has_value());
        EXPECT_FALSE(s.smtp.lock()->client.has_value());
        EXPECT_EQ(s.get_status(), ConnectionStatus::disconnected());
        // The new client could not be stored, so it was logged out again: exactly one LOGOUT.
        EXPECT_EQ(count_of(rawlog(a), "LOGOUT"), 1);  // the new client was logged out again
    }
    {
        AppState s;
        poison(s.smtp);
        EXPECT_EQ(call(s, rt, "connect", connect_args(b)), poisoned);
        EXPECT_TRUE(s.imap.lock()->client.has_value());
        EXPECT_FALSE(s.mail_config.lock()->has_value());
        EXPECT_EQ(s.get_status(), ConnectionStatus::disconnected());
    }
    {
        AppState s;
        poison(s.mail_config);
        EXPECT_EQ(call(s, rt, "connect", connect_args(b)), poisoned);
        EXPECT_TRUE(s.imap.lock()->client.has_value());
        EXPECT_TRUE(s.smtp.lock()->client.has_value());
        EXPECT_EQ(s.get_status(), ConnectionStatus::disconnected());
    }
}

// Kills the Dovecot process that serves the account's newest session, so that the client's
// connection breaks under it.
void kill_session(const Account& a) {
    // The whole log is re-read on each attempt, and the last matching line wins, which is the
    // newest login of this account.
    const std::string needle = "Login: user=<" + a.address() + ">";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ifstream in(fs::path(env("VM_TEST_DIR")) / "dovecot.log");
        std::string line, pid;
        while (std::getline(in, line)) {
            if (line.find(needle) == std::string::npos) continue;
            const auto p = line.find("mpid=");
            // The pid runs from after "mpid=" up to the next comma, so "mpid=1234,..." gives
            // "1234". Without a comma, the length wraps around and substr takes the rest of the
            // line.
            if (p != std::string::npos) pid = line.substr(p + 5, line.find(',', p) - p - 5);
        }
        if (!pid.empty()) {
            // ASSERT inside a void helper only returns from the helper. The test itself goes on.
            ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0) << pid;
            // A short pause lets the dead session's socket close before the caller uses the
            // client.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Gives up after 100 tries at 50 ms if no login of this account appears in the Dovecot log.
    FAIL() << "no session of " << a.address() << " in the Dovecot log";
}

// On a broken session, disconnect answers an error but still drops the client and leaves the
// status alone. logout answers success and clears the client, the SMTP client, the config and the
// status.
TEST_F(Flow, BrokenConnectionOnDisconnectAndLogout) {
    Account a = fresh_account();
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    kill_session(a);
    EXPECT_EQ(call(state, rt, "disconnect"), err("로그아웃 실패"));
    EXPECT_FALSE(slot_has_client(state));
    EXPECT_EQ(call(state, rt, "get_connection_status"), ok("\"Connected\""));  // unchanged

    Account b = fresh_account();
    ASSERT_EQ(call(state, rt, "connect", connect_args(b)), ok("true"));
    kill_session(b);
    LogCapture logs;
    EXPECT_EQ(call(state, rt, "logout"), ok("true"));
    EXPECT_EQ(logs.commands_lines(), (std::vector<std::string>{"info 로그아웃 시작", "info 로그아웃 완료"}));
    EXPECT_FALSE(slot_has_client(state));
    EXPECT_FALSE(state.smtp.lock()->client.has_value());
    EXPECT_FALSE(state.mail_config.lock()->has_value());
    EXPECT_EQ(call(state, rt, "get_connection_status"), ok("\"Disconnected\""));
}

// Sends 40 of each of five commands at once. The status calls take no client; the other four
// compete for the one IMAP client.
TEST_F(Flow, TwoHundredConcurrentMixedCalls) {
    Account a = fresh_account();
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));
    std::vector<PendingCall> calls;
    const json lst = {{"folder", "INBOX"}, {"start", 0}, {"count", 50}};
    for (int i = 0; i < 200; ++i) {
        switch (i % 5) {
        case 0: calls.push_back(dispatch(state, rt, "get_folders")); break;
        case 1: calls.push_back(dispatch(state, rt, "get_mail_list", lst)); break;
        case 2: calls.push_back(dispatch(state, rt, "search_mail", {{"folder", "INBOX"}, {"query", "q"}})); break;
        case 3: calls.push_back(dispatch(state, rt, "get_connection_status")); break;
        case 4: calls.push_back(dispatch(state, rt, "mark_as_read", {{"folder", "INBOX"}, {"uid", 1}})); break;
        }
    }
    // Every answer is either the command's own success or the busy-client refusal: never
    // another error, never a status other than Connected.
    int served = 0;
    for (int i = 0; i < 200; ++i) {
        auto r = calls[i].get();
        if (i % 5 == 3) {
            EXPECT_EQ(r, ok("\"Connected\"")) << i;
            continue;
        }
        // This answer is the refusal given while another call has borrowed the client, and it is
        // skipped.
        if (r == err("연결되지 않음")) continue;
        ++served;
        ASSERT_TRUE(r.ok) << i << ": " << r.body;
        // mark_as_read answers "true", while the three listing commands answer JSON arrays.
        if (i % 5 == 4) EXPECT_EQ(r.body, "true") << i;
        else EXPECT_TRUE(json::parse(r.body).is_array()) << i << ": " << r.body;
    }
    // Each pending call must have been answered exactly once, with no lost and no duplicate
    // replies.
    for (auto& c : calls) EXPECT_EQ(*c.answers, 1);
    // At least one call must have borrowed the client, whatever the interleaving.
    EXPECT_GE(served, 1);  // the first lender at least gets the client
    // After all 200 calls, the client is back in the slot and still works.
    EXPECT_TRUE(slot_has_client(state));
    EXPECT_TRUE(call(state, rt, "get_folders").ok);
}

// The Sent copy runs with the IMAP slot's lock held. A server that stops answering during it
// must not hold that lock (and with it every worker that waits for it) for longer than the
// silence limit: with two workers, both stuck, every call is still answered.
TEST(SentCopy, AStalledAppendNoLongerStarvesOtherCommands) {
    // This is a plain TEST without the Flow fixture, so it checks for the servers itself.
    if (!velmorind::test::have_mail_servers()) GTEST_FAIL() << velmorind::test::kNeedServers;
    // Kept alive for the whole test so the shortened limits apply to the stalling session.
    const velmorind::test::ShortTimeLimits limits;
    using std::chrono::milliseconds;

    Account a = fresh_account();
    AppState state;
    Runtime rt{RuntimeOptions{2, 4}};
    ASSERT_EQ(call(state, rt, "connect", connect_args(a)), ok("true"));

    // The session in the slot is swapped for one on a server that goes silent at the APPEND.
    velmorind::test::FakeImapServer server(
        "S: * OK ready\nC: A1 LOGIN\nS: A1 OK [CAPABILITY IMAP4rev1] Logged in\nC: A2 LIST\nS: * LIST () \"/\" Sent\nS: A2 OK\n"
        "C: A3 APPEND\n");
    ASSERT_TRUE(server.started());
    mail::ImapClient stalling(mail::MailConfig{a.address(), a.address(), "mail." + a.domain,
                                               "mail." + a.domain, server.port(), 587, true});
    // The scripted LOGIN reply does not depend on the password, so any password works here.
    ASSERT_TRUE(stalling.connect("pw"));
    // a's real client is replaced, while the SMTP client stays a's, so the send goes out for real
    // and only its copy stalls.
    state.imap.lock()->client = std::move(stalling);

    LogCapture logs;
    auto sent = dispatch(state, rt, "send_mail", send_args({a.address()}, "멈춘 서버"));
    // Wait until the Sent copy holds the lock and waits for the server.
    auto saving = [&] {
        for (const auto& r : logs.records())
            if (r.message.rfind("보낸편지함에 메일 저장: ", 0) == 0) return true;
        return false;
    };
    // Waits up to 600 × 50 ms, about 30 seconds, for the copy to start.
    for (int i = 0; i < 600 && !saving(); ++i) std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(saving());
    // One waits for the lock on the other worker, the rest wait for a worker.
    auto folders = dispatch(state, rt, "get_folders");
    auto search = dispatch(state, rt, "search_mail", {{"folder", "INBOX"}, {"query", "q"}});
    auto out = dispatch(state, rt, "logout");

    EXPECT_EQ(sent.get(), ok("true"));
    // The session broke with the silence: what comes after it fails at once (or finds the
    // client lent to the other one).
    const std::set<std::string> after_break = {"폴더 목록 조회 실패", "폴더 선택 실패", "연결되지 않음"};
    for (auto* pending : {&folders, &search}) {
        auto r = pending->get();
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(after_break.count(r.body)) << r.body;
    }
    EXPECT_EQ(out.get(), ok("true"));
    const auto lines = logs.commands_lines();
    // The warning must both name the Sent folder and mention a timeout. Otherwise the call ended
    // for some other reason than the silence limit.
    const std::string warning = "warn 보낸편지함 저장 실패 (메일은 발송됨): 보낸편지함 '\"Sent\"' 에 저장 실패";
    ASSERT_FALSE(lines.empty());
    bool found = false;
    for (const auto& l : lines)
        if (l.rfind(warning, 0) == 0 && l.find("timed out") != std::string::npos) found = true;
    EXPECT_TRUE(found) << ::testing::PrintToString(lines);
    // Stops the fake server only after every call has been answered.
    server.finish();
}

}  // namespace
}  // namespace velmorind::commands
