// Client lending and the poisoned-slot paths, without a mail server: the IMAP slot holds a
// client that has no session (its operations fail with "연결되지 않음" and send nothing), and
// the job hook holds or fails the blocking jobs.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "command_test_util.hpp"

namespace velmorind::commands {
namespace {

using namespace test;

// uid 7 is arbitrary: the idle client fails before it ever reaches a server.
const json kFolderUid = {{"folder", "INBOX"}, {"uid", 7}};
const json kSend = {{"to", {"x@example.test"}}, {"cc", json::array()}, {"subject", "s"},
                    {"body", "b"}, {"isHtml", false}};

// A command name, its arguments, and the job name the hook must report when that command borrows
// the client.
struct Lending {
    const char* name;
    json args;
    const char* job;
};
// These are all seven commands that borrow the IMAP client. Index 1, get_mail_list, is reused as a
// standalone call in several tests.
const Lending kLendingCommands[] = {
    {"get_folders", json::object(), "get_folders_job"},
    {"get_mail_list", {{"folder", "INBOX"}, {"start", 0}, {"count", 50}}, "get_mail_list_job"},
    {"get_mail", kFolderUid, "get_mail_job"},
    {"search_mail", {{"folder", "INBOX"}, {"query", "q"}}, "search_mail_job"},
    {"mark_as_read", kFolderUid, "mark_as_read_job"},
    {"move_mail", {{"folder", "INBOX"}, {"uid", 7}, {"targetFolder", "Trash"}}, "move_mail_job"},
    {"delete_mail", kFolderUid, "delete_mail_job"},
};

class LendingTest : public ::testing::Test {
protected:
    // Every test starts with an idle client in the IMAP slot, so borrowing works, but each
    // operation answers "연결되지 않음".
    void SetUp() override { put_idle_client(state); }
    void TearDown() override { testing::set_job_hook(nullptr); }
    AppState state;
    Runtime rt{RuntimeOptions{4, 4}};
};

// For each command, the gate holds its job so the slot can be seen empty. Once released, exactly
// the expected job has run and the client is back in the slot.
TEST_F(LendingTest, EachCommandRunsItsJobAndPutsTheClientBack) {
    for (const auto& c : kLendingCommands) {
        JobGate gate;
        gate.install();
        auto pending = dispatch(state, rt, c.name, c.args);
        gate.wait_arrivals(1);
        EXPECT_FALSE(slot_has_client(state)) << c.name;  // lent out while the job runs
        gate.open();
        // The idle client's own answer: proof that the operation ran on the lent client.
        EXPECT_EQ(pending.get(), err("연결되지 않음")) << c.name;
        EXPECT_EQ(gate.jobs(), std::vector<std::string>{c.job});
        EXPECT_TRUE(slot_has_client(state)) << c.name;
    }
}

// While get_mail_list holds the client, each of the seven commands is answered at once with the
// refusal. None of them waits, and none runs a job.
TEST_F(LendingTest, WhileOneCommandHasTheClientOthersAnswerNotConnectedAtOnce) {
    JobGate gate;
    gate.install();
    auto first = dispatch(state, rt, "get_mail_list", kLendingCommands[1].args);
    gate.wait_arrivals(1);
    // These finish while the gate is still shut: nobody waits for the client.
    for (const auto& c : kLendingCommands)
        EXPECT_EQ(call(state, rt, c.name, c.args), err("연결되지 않음")) << c.name;
    EXPECT_EQ(gate.jobs(), std::vector<std::string>{"get_mail_list_job"});
    // The first call is still held at the gate, even though all the others have already been
    // answered.
    EXPECT_FALSE(first.ready());
    gate.open();
    first.get();
    EXPECT_TRUE(slot_has_client(state));
    // Once the first has answered, the same call gets the client.
    call(state, rt, "get_mail", kFolderUid);
    EXPECT_EQ(gate.jobs(), (std::vector<std::string>{"get_mail_list_job", "get_mail_job"}));
}

// Fifty rounds of two simultaneous borrowers. The hook counts jobs and records how many ran at the
// same time.
TEST_F(LendingTest, TwoCommandsAtTheSameMomentExactlyOneGetsTheClient) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> jobs{0}, in_job{0}, max_in_job{0};
        testing::set_job_hook([&](std::string_view) {
            ++jobs;
            int now = ++in_job;
            int seen = max_in_job.load();
            // Raises max_in_job to `now` unless a larger value is already stored. On failure,
            // compare_exchange_weak reloads `seen`, and the loop ends once seen >= now.
            while (now > seen && !max_in_job.compare_exchange_weak(seen, now)) {
            }
            // Hold the client a moment so that the other call, if it overlaps, finds it gone.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --in_job;
        });
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        PendingCall a, b;
        // Both threads block on the shared future and are released together by set_value, so the
        // two dispatches race.
        std::thread ta([&] { start.wait(); a = dispatch(state, rt, "get_mail_list", kLendingCommands[1].args); });
        std::thread tb([&] { start.wait(); b = dispatch(state, rt, "get_mail", kFolderUid); });
        go.set_value();
        ta.join();
        tb.join();
        a.get();
        b.get();
        // Either one ran after the other had returned the client (2 jobs) or they overlapped and
        // one was turned away (1 job); never both holding the client at once, never none.
        EXPECT_GE(jobs.load(), 1) << "round " << round;
        EXPECT_LE(jobs.load(), 2) << "round " << round;
        EXPECT_EQ(max_in_job.load(), 1) << "round " << round;
        EXPECT_TRUE(slot_has_client(state));
    }
}

// Of every ten calls, one is a status call and one a send. The other eight cycle through the seven
// commands by i % 7.
TEST_F(LendingTest, TwoHundredConcurrentMixedCallsAreEachAnsweredOnce) {
    std::atomic<int> in_job{0}, max_in_job{0};
    testing::set_job_hook([&](std::string_view) {
        int now = ++in_job;
        int seen = max_in_job.load();
        while (now > seen && !max_in_job.compare_exchange_weak(seen, now)) {
        }
        // The yield gives a competing call a chance to run while this job still holds the client.
        std::this_thread::yield();
        --in_job;
    });
    // With the status set to Connected, status calls answer "Connected". Sends answer that there
    // is no SMTP client, since the fixture only filled the IMAP slot.
    state.set_status(ConnectionStatus::connected());
    std::vector<PendingCall> calls;
    for (int i = 0; i < 200; ++i) {
        if (i % 10 == 9)
            calls.push_back(dispatch(state, rt, "get_connection_status"));
        else if (i % 10 == 8)
            calls.push_back(dispatch(state, rt, "send_mail", kSend));
        else
            calls.push_back(dispatch(state, rt, kLendingCommands[i % 7].name, kLendingCommands[i % 7].args));
    }
    for (auto& c : calls) {
        auto r = c.get();
        EXPECT_TRUE(r == err("연결되지 않음") || r == ok("\"Connected\"") ||
                    r == err("SMTP 클라이언트 없음"))
            << r.body;
    }
    for (auto& c : calls) EXPECT_EQ(*c.answers, 1);
    // The maximum of 1 shows that no two jobs ever ran at once on the client.
    EXPECT_EQ(max_in_job.load(), 1);  // the client served one job at a time
    EXPECT_TRUE(slot_has_client(state));
}

TEST_F(LendingTest, AFailedJobLosesTheClientUntilTheNextConnect) {
    state.set_status(ConnectionStatus::connected());
    JobGate gate;
    // A gate installed with fail=true makes the job throw the message "gate". It is the first task
    // on this runtime, hence "task 1".
    gate.install({}, /*fail=*/true);
    auto pending = dispatch(state, rt, "get_folders");
    gate.open();
    EXPECT_EQ(pending.get(), err("스레드 오류: task 1 panicked with message \"gate\""));
    EXPECT_FALSE(slot_has_client(state));
    for (const auto& c : kLendingCommands)
        EXPECT_EQ(call(state, rt, c.name, c.args), err("연결되지 않음")) << c.name;
    // Only the failed job ran. None of the later refusals reached the hook.
    EXPECT_EQ(gate.jobs().size(), 1u);
    EXPECT_EQ(call(state, rt, "get_connection_status"), ok("\"Connected\""));
}

// A client that comes back after the session changed is logged out, not put back.
TEST_F(LendingTest, ClientReturningAfterLogoutOrDisconnectIsDiscarded) {
    // put_idle_client refills the slot each round, since the first round's ender left it empty.
    for (const char* ender : {"logout", "disconnect"}) {
        put_idle_client(state);
        JobGate gate;
        gate.install();
        auto lent = dispatch(state, rt, "get_mail_list", kLendingCommands[1].args);
        gate.wait_arrivals(1);
        // The ender succeeds at once even though the client is out on loan.
        EXPECT_EQ(call(state, rt, ender), ok("true")) << ender;
        gate.open();
        EXPECT_EQ(lent.get(), err("연결되지 않음"));  // still answers its own result
        EXPECT_FALSE(slot_has_client(state)) << ender;
        EXPECT_EQ(state.get_status(), ConnectionStatus::disconnected());
    }
}

TEST_F(LendingTest, ClientReturningAfterANewSessionLeavesTheNewClientInPlace) {
    JobGate gate;
    gate.install();
    auto lent = dispatch(state, rt, "get_folders");
    gate.wait_arrivals(1);
    {
        // What connect does when it stores its client.
        auto imap = state.imap.lock();
        mail::MailConfig config;
        config.email = "new@example.test";
        imap->client.emplace(config);
        ++imap->generation;
    }
    gate.open();
    lent.get();
    auto imap = state.imap.lock();
    ASSERT_TRUE(imap->client.has_value());
    EXPECT_EQ(imap->client->config().email, "new@example.test");
}

// Poisoning the slot while its client is lent makes the job's answer give way to the poisoned-lock
// error. The returning client is dropped.
TEST_F(LendingTest, PoisonedWhileTheJobRunsDiscardsResultAndClient) {
    JobGate gate;
    gate.install();
    auto lent = dispatch(state, rt, "get_mail", kFolderUid);
    gate.wait_arrivals(1);
    poison(state.imap);
    gate.open();
    EXPECT_EQ(lent.get(), err("poisoned lock: another task failed inside"));
    EXPECT_FALSE(state.imap.lock()->client.has_value());
}

// ---- poisoned slots, command by command ----

TEST_F(LendingTest, PoisonedImapSlot) {
    // With the IMAP slot poisoned, every command is refused before any job runs, and the client
    // stays in place. disconnect and logout are refused too, and nothing after logout's first log
    // line happens.
    LogCapture logs;
    state.set_status(ConnectionStatus::connected());
    poison(state.imap);
    const auto poisoned = err("poisoned lock: another task failed inside");
    std::atomic<int> jobs{0};
    testing::set_job_hook([&](std::string_view) { ++jobs; });
    for (const auto& c : kLendingCommands) EXPECT_EQ(call(state, rt, c.name, c.args), poisoned) << c.name;
    EXPECT_EQ(jobs.load(), 0);
    EXPECT_TRUE(state.imap.lock()->client.has_value());  // kept

    EXPECT_EQ(call(state, rt, "disconnect"), poisoned);
    EXPECT_EQ(state.get_status(), ConnectionStatus::connected());
    EXPECT_TRUE(state.imap.lock()->client.has_value());

    {
        // Filling the SMTP and config slots lets the test show that a logout refused at the IMAP
        // slot leaves them untouched.
        state.smtp.lock()->client = mail::SmtpClient(mail::MailConfig{}, "pw");
        *state.mail_config.lock() = mail::MailConfig{};
    }
    EXPECT_EQ(call(state, rt, "logout"), poisoned);
    EXPECT_TRUE(state.imap.lock()->client.has_value());
    EXPECT_TRUE(state.smtp.lock()->client.has_value());
    EXPECT_TRUE(state.mail_config.lock()->has_value());
    EXPECT_EQ(state.get_status(), ConnectionStatus::connected());
    EXPECT_EQ(logs.commands_lines(), std::vector<std::string>{"info 로그아웃 시작"});
}

// A send with a poisoned SMTP slot fails right after its attempt log line. logout clears the IMAP
// client first, then stops at the SMTP slot, leaving the config and status as they were.
TEST_F(LendingTest, PoisonedSmtpSlot) {
    LogCapture logs;
    state.set_status(ConnectionStatus::connected());
    *state.mail_config.lock() = mail::MailConfig{};
    poison(state.smtp);
    const auto poisoned = err("poisoned lock: another task failed inside");
    EXPECT_EQ(call(state, rt, "send_mail", kSend), poisoned);
    EXPECT_EQ(logs.commands_lines(),
              std::vector<std::string>{"info 메일 발송 시도: [\"x@example.test\"]"});

    logs.clear();
    EXPECT_EQ(call(state, rt, "logout"), poisoned);
    EXPECT_FALSE(slot_has_client(state));                 // gone all the same
    EXPECT_TRUE(state.mail_config.lock()->has_value());   // not reached
    EXPECT_EQ(state.get_status(), ConnectionStatus::connected());
    EXPECT_EQ(logs.commands_lines(), std::vector<std::string>{"info 로그아웃 시작"});
}

// logout clears the IMAP and SMTP clients and then fails at the config slot, so the status is
// never set to disconnected.
TEST_F(LendingTest, PoisonedMailConfigSlot) {
    state.smtp.lock()->client = mail::SmtpClient(mail::MailConfig{}, "pw");
    state.set_status(ConnectionStatus::connected());
    poison(state.mail_config);
    EXPECT_EQ(call(state, rt, "logout"), err("poisoned lock: another task failed inside"));
    EXPECT_FALSE(slot_has_client(state));
    EXPECT_FALSE(state.smtp.lock()->client.has_value());
    EXPECT_EQ(state.get_status(), ConnectionStatus::connected());
}

// A send whose job throws answers the thread error but leaves the SMTP client in its slot. Only
// the attempt line is logged.
TEST_F(LendingTest, SendWhoseJobFailsKeepsTheSmtpClient) {
    LogCapture logs;
    state.smtp.lock()->client = mail::SmtpClient(mail::MailConfig{}, "pw");
    testing::set_job_hook([](std::string_view job) {
        if (job == "send_mail_job") throw std::runtime_error("smtp");
    });
    EXPECT_EQ(call(state, rt, "send_mail", kSend),
              err("스레드 오류: task 1 panicked with message \"smtp\""));
    EXPECT_TRUE(state.smtp.lock()->client.has_value());
    EXPECT_EQ(logs.commands_lines(),
              std::vector<std::string>{"info 메일 발송 시도: [\"x@example.test\"]"});
}

}  // namespace
}  // namespace velmorind::commands
