// The dispatcher, argument reading and the run time, without any mail server.
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "command_test_util.hpp"

namespace velmorind::commands {
namespace {

using namespace test;

class Dispatcher : public ::testing::Test {
protected:
    AppState state;
    Runtime rt{RuntimeOptions{4, 4}};
};

// Names that differ from real commands only by case, a trailing space or one letter, and the empty
// name, must all miss, so matching is exact. The answer is there before any wait, since ready() is
// checked right after dispatch returns, and it echoes the name as sent: "" gives "Command  not
// found" with two spaces.
TEST_F(Dispatcher, UnknownNamesAreAnsweredAtOnceWithTheNameAsSent) {
    for (std::string name : {"Logout", "logout ", "get_connection_Status", "", "x",
                             "get_connection_statuss", "get_mail_lis", "send_mai1"}) {
        auto pending = dispatch(state, rt, name);
        ASSERT_TRUE(pending.ready()) << name;
        EXPECT_EQ(pending.get(), err("Command " + name + " not found"));
        // answers counts calls to respond; ending at 1 shows an unknown name is never answered a
        // second time later on.
        EXPECT_EQ(*pending.answers, 1);
    }
}

// connect's job is held at the gate with fail=true, so a pool thread stays busy;
// get_connection_status must still be answered inline, which is checked by recording the thread id
// inside respond.
TEST_F(Dispatcher, ConnectionStatusIsAnsweredOnTheCallingThreadWhileAJobHoldsThePool) {
    JobGate gate;
    gate.install({}, /*fail=*/true);
    auto pending_connect =
        dispatch(state, rt, "connect", {{"server", "d"}, {"username", "u"}, {"password", "p"}});
    // wait_arrivals(1) returns only after the hook has run inside the job, so the pool is occupied
    // before the status call is made.
    gate.wait_arrivals(1);  // connect_job is running and held

    std::thread::id answered_on;
    // Built by hand rather than through dispatch() so respond can capture references and the
    // answering thread can be compared once dispatch_command returns.
    InvokeCall c;
    c.command = "get_connection_status";
    InvokeResponse got;
    c.respond = [&](InvokeResponse r) {
        answered_on = std::this_thread::get_id();
        got = std::move(r);
    };
    dispatch_command(state, std::move(c), rt);
    EXPECT_EQ(answered_on, std::this_thread::get_id());
    // While connect's job is held, the status still reads Disconnected.
    EXPECT_EQ(got, ok("\"Disconnected\""));

    state.set_status(ConnectionStatus::error("x\"y"));
    // to_json writes an Error as an object, and the quote inside the text comes out escaped as \"
    // by the JSON dump.
    EXPECT_EQ(call(state, rt, "get_connection_status"), ok(R"({"Error":"x\"y"})"));
    poison(state.connection_status);
    // After poisoning, get_status yields Disconnected instead of the stored Error, and the command
    // itself still answers ok.
    EXPECT_EQ(call(state, rt, "get_connection_status"), ok("\"Disconnected\""));
    gate.open();
    // Opening the gate makes the held job throw runtime_error("gate"); the run time reports it as
    // a panic of task 1, with the message debug-quoted.
    EXPECT_EQ(pending_connect.get(), err("스레드 오류: task 1 panicked with message \"gate\""));
}

// With a fresh state each command runs once, in table order: the IMAP ones fail inside the empty
// slot's path, send_mail fails for lack of an SMTP client, and disconnect and logout succeed
// anyway.
TEST_F(Dispatcher, EveryCommandBeforeConnect) {
    LogCapture logs;
    const json folder_uid = {{"folder", "INBOX"}, {"uid", 1}};
    struct Case {
        const char* name;
        json args;
        InvokeResponse answer;
    } cases[] = {
        {"get_folders", json::object(), err("연결되지 않음")},
        {"get_mail_list", {{"folder", "INBOX"}, {"start", 0}, {"count", 50}}, err("연결되지 않음")},
        {"get_mail", folder_uid, err("연결되지 않음")},
        {"search_mail", {{"folder", "INBOX"}, {"query", "q"}}, err("연결되지 않음")},
        {"mark_as_read", folder_uid, err("연결되지 않음")},
        {"move_mail", {{"folder", "INBOX"}, {"uid", 1}, {"targetFolder", "Trash"}},
         err("연결되지 않음")},
        {"delete_mail", folder_uid, err("연결되지 않음")},
        {"send_mail",
         {{"to", {"a@b"}}, {"cc", json::array()}, {"subject", "s"}, {"body", "b"}, {"isHtml", false}},
         err("SMTP 클라이언트 없음")},
        {"disconnect", json::object(), ok("true")},
        {"logout", json::object(), ok("true")},
        {"get_connection_status", json::object(), ok("\"Disconnected\"")},
    };
    // call() waits for each answer before the next starts, so the captured log lines follow the
    // table order.
    for (const auto& c : cases) EXPECT_EQ(call(state, rt, c.name, c.args), c.answer) << c.name;
    // Only send_mail and logout write to the commands target here; the reads, disconnect and
    // get_connection_status write nothing to it.
    EXPECT_EQ(logs.commands_lines(),
              (std::vector<std::string>{"info 메일 발송 시도: [\"a@b\"]", "info 로그아웃 시작",
                                        "info 로그아웃 완료"}));
    EXPECT_EQ(state.get_status(), ConnectionStatus::disconnected());
}

// The recipient list is logged with each address debug-quoted and joined by ", " in brackets: a
// quote becomes \", a backslash \\, and Hangul and angle brackets stay as they are.
TEST_F(Dispatcher, SendLogsTheRecipientsInDebugForm) {
    LogCapture logs;
    EXPECT_EQ(call(state, rt, "send_mail",
                   {{"to", {"x\"y", "z\\", "김 <k@d>"}}, {"cc", json::array()}, {"subject", ""},
                    {"body", ""}, {"isHtml", false}}),
              err("SMTP 클라이언트 없음"));
    EXPECT_EQ(logs.commands_lines(),
              std::vector<std::string>{R"(info 메일 발송 시도: ["x\"y", "z\\", "김 <k@d>"])"});
}

// Connected is stored before each command, so the check shows that the command itself resets the
// status rather than a leftover from the previous round.
TEST_F(Dispatcher, DisconnectAndLogoutSetDisconnected) {
    for (const char* name : {"disconnect", "logout"}) {
        state.set_status(ConnectionStatus::connected());
        EXPECT_EQ(call(state, rt, name), ok("true"));
        EXPECT_EQ(state.get_status(), ConnectionStatus::disconnected()) << name;
    }
}

// ---- argument reading ----

std::string reason(const std::string& key, const std::string& cmd, const std::string& why) {
    // The full rejection text expected from argument reading, e.g. reason("uid", "get_mail", "x")
    // gives "invalid args `uid` for command `get_mail`: x".
    return "invalid args `" + key + "` for command `" + cmd + "`: " + why;
}

// Every slot poisoned: if a command took any lock before rejecting, the answer would be the
// poison text instead of the rejection.
class Arguments : public Dispatcher {
protected:
    // Runs before each test body; a command that took any lock before reading its arguments would
    // answer with the poison text, so the rejection tests prove arguments are read first.
    void SetUp() override {
        poison(state.imap);
        poison(state.smtp);
        poison(state.mail_config);
        poison(state.connection_status);
    }
};

// A u32 argument accepts only JSON integers from 0 to 4294967295: -1 and 4294967296 are out of
// range, and any float is a type error even when whole, such as 5.0 or -0.0; 1e3 is reported as
// 1000.0.
TEST_F(Arguments, UnsignedRejections) {
    struct Case {
        json value;
        std::string why;
    } cases[] = {
        {-1, "invalid value: integer `-1`, expected u32"},
        {4294967296LL, "invalid value: integer `4294967296`, expected u32"},
        {json::parse("1.5"), "invalid type: floating point `1.5`, expected u32"},
        {json::parse("5.0"), "invalid type: floating point `5.0`, expected u32"},
        {json::parse("1e3"), "invalid type: floating point `1000.0`, expected u32"},
        {json::parse("-0.0"), "invalid type: floating point `-0.0`, expected u32"},
        {"0", "invalid type: string \"0\", expected u32"},
        {nullptr, "invalid type: null, expected u32"},
        {true, "invalid type: boolean `true`, expected u32"},
        {json::array({1}), "invalid type: sequence, expected u32"},
        {json::object(), "invalid type: map, expected u32"},
    };
    LogCapture logs;
    for (const auto& c : cases) {
        // Each bad value replaces start and then count on its own, the other keys kept valid, so
        // the key named in the rejection is always the one replaced.
        for (const char* key : {"start", "count"}) {
            json args = {{"folder", "INBOX"}, {"start", 0}, {"count", 50}};
            args[key] = c.value;
            EXPECT_EQ(call(state, rt, "get_mail_list", args), err(reason(key, "get_mail_list", c.why)))
                << c.value.dump();
        }
        EXPECT_EQ(call(state, rt, "get_mail", {{"folder", "INBOX"}, {"uid", c.value}}),
                  err(reason("uid", "get_mail", c.why)));
    }
    // A rejected call writes no log record in any target.
    EXPECT_TRUE(logs.records().empty());
}

// Both ends of the range, built in code or parsed, pass reading, and an empty folder name is
// accepted too; the poison answer proves the call got as far as the IMAP lock.
TEST_F(Arguments, UnsignedBoundsAreAccepted) {
    // Accepted values go on to the IMAP slot, which answers with its poison text.
    for (json v : {json(0), json(4294967295LL), json::parse("4294967295"), json::parse("0")}) {
        EXPECT_EQ(call(state, rt, "get_mail_list", {{"folder", ""}, {"start", v}, {"count", v}}),
                  err("poisoned lock: another task failed inside"));
    }
}

// Strings, booleans and string lists: booleans refuse 0, 1 and "true"; list elements are checked
// one by one, and a bad element is reported under the list's key with the element's own reason.
TEST_F(Arguments, TextBooleanAndListRejections) {
    const json good_send = {{"to", {"a@b"}}, {"cc", json::array()}, {"subject", "s"},
                            {"body", "b"}, {"isHtml", false}};
    struct Case {
        const char* command;
        json args;
        const char* key;
        json value;  // replaces args[key]; discarded means: remove the key
        std::string why;
    } cases[] = {
        {"connect", {{"server", "d"}, {"username", "u"}, {"password", "p"}}, "password", nullptr,
         "invalid type: null, expected a string"},
        {"connect", {{"server", "d"}, {"username", "u"}, {"password", "p"}}, "server", 1,
         "invalid type: integer `1`, expected a string"},
        {"connect", {{"server", "d"}, {"username", "u"}, {"password", "p"}}, "username",
         json::array({"u"}), "invalid type: sequence, expected a string"},
        {"connect", {{"server", "d"}, {"username", "u"}, {"password", "p"}}, "username",
         json(json::value_t::discarded), "command connect missing required key username"},
        {"search_mail", {{"folder", "f"}, {"query", "q"}}, "query", false,
         "invalid type: boolean `false`, expected a string"},
        {"move_mail", {{"folder", "f"}, {"uid", 1}, {"targetFolder", "t"}}, "targetFolder",
         json(json::value_t::discarded), "command move_mail missing required key targetFolder"},
        {"move_mail", {{"folder", "f"}, {"uid", 1}, {"targetfolder", "t"}}, "targetFolder",
         json(json::value_t::discarded), "command move_mail missing required key targetFolder"},
        {"send_mail", good_send, "isHtml", 0, "invalid type: integer `0`, expected a boolean"},
        {"send_mail", good_send, "isHtml", 1, "invalid type: integer `1`, expected a boolean"},
        {"send_mail", good_send, "isHtml", "true", "invalid type: string \"true\", expected a boolean"},
        {"send_mail", good_send, "isHtml", nullptr, "invalid type: null, expected a boolean"},
        {"send_mail", good_send, "to", nullptr, "invalid type: null, expected a sequence"},
        {"send_mail", good_send, "to", "a@b", "invalid type: string \"a@b\", expected a sequence"},
        {"send_mail", good_send, "cc", json::array({"a", 2}),
         "invalid type: integer `2`, expected a string"},
        {"send_mail", good_send, "cc", json(json::value_t::discarded),
         "command send_mail missing required key cc"},
        {"send_mail", good_send, "to", json::array({nullptr}),
         "invalid type: null, expected a string"},
    };
    LogCapture logs;
    for (const auto& c : cases) {
        json args = c.args;
        // A discarded json marks removal because null is itself one of the tested values; key
        // lookup is case-sensitive, so targetfolder does not stand in for targetFolder.
        if (c.value.is_discarded())
            args.erase(c.key);
        else
            args[c.key] = c.value;
        EXPECT_EQ(call(state, rt, c.command, args), err(reason(c.key, c.command, c.why)))
            << c.command << " " << args.dump();
    }
    EXPECT_TRUE(logs.records().empty());
}

// Each command reads its arguments in a fixed order and answers with the first failure: get_mail
// reports the missing folder despite uid being -1, and send_mail reports to before cc.
TEST_F(Arguments, FirstBadArgumentInTableOrderWins) {
    // Both are bad; `folder` is read first.
    EXPECT_EQ(call(state, rt, "get_mail", {{"uid", -1}}),
              err(reason("folder", "get_mail", "command get_mail missing required key folder")));
    EXPECT_EQ(call(state, rt, "send_mail", {{"to", 1}, {"cc", 1}}),
              err(reason("to", "send_mail", "invalid type: integer `1`, expected a sequence")));
}

// raw=true marks the payload as bytes, so the first keyed read fails; an array payload has no
// keys, so folder reads as missing.
TEST_F(Arguments, RawPayloadAndNonObjectArguments) {
    auto pending = dispatch(state, rt, "get_mail", {{"folder", "f"}, {"uid", 1}}, /*raw=*/true);
    EXPECT_EQ(pending.get(),
              err(reason("folder", "get_mail",
                         "expected a value for key `folder` but the call used a byte payload")));
    EXPECT_EQ(call(state, rt, "search_mail", json::array({"f", "q"})),
              err(reason("folder", "search_mail", "command search_mail missing required key folder")));
    // Commands without arguments do not look at the payload at all.
    EXPECT_EQ(dispatch(state, rt, "get_folders", json::object(), true).get(),
              err("poisoned lock: another task failed inside"));
}

// Empty strings, empty lists and unknown keys pass reading; send_mail then reaches a lock and
// answers with the poison text.
TEST_F(Arguments, EmptyTextsAndListsAndExtraKeysAreAccepted) {
    EXPECT_EQ(call(state, rt, "send_mail",
                   {{"to", json::array()}, {"cc", json::array()}, {"subject", ""}, {"body", ""},
                    {"isHtml", true}, {"extra", {1, 2}}}),
              err("poisoned lock: another task failed inside"));
    // connect with an empty password runs: its job is made to fail before any network work.
    testing::set_job_hook([](std::string_view) { throw std::runtime_error("held"); });
    // The hook throws inside connect's job, so empty username and password are shown to pass
    // reading without any network work.
    EXPECT_EQ(call(state, rt, "connect",
                   {{"server", "d"}, {"username", ""}, {"password", ""}, {"x", nullptr}}),
              err("스레드 오류: task 1 panicked with message \"held\""));
    // The job hook is global; clearing it keeps the throw out of later tests.
    testing::set_job_hook(nullptr);
}

// ---- the run time ----

TEST(DebugQuote, EscapesLikeTheFailureDescriptionsNeed) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
        {"한글 'q'", "\"한글 'q'\""},
        {"\xc2\x85", "\"\\u{85}\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

// Task numbers count jobs of one run time: the second connect is task 2. A thrown
// std::runtime_error adds its debug-quoted message; a thrown int gives only "panicked".
TEST(RuntimeJobs, FailureDescriptionsAndNumbering) {
    AppState state;
    Runtime rt(RuntimeOptions{2, 2});
    const json connect_args = {{"server", "d"}, {"username", "u"}, {"password", "p"}};
    testing::set_job_hook([](std::string_view) { throw std::runtime_error("bad \"x\"\nend"); });
    EXPECT_EQ(call(state, rt, "connect", connect_args),
              err("스레드 오류: task 1 panicked with message \"bad \\\"x\\\"\\nend\""));
    testing::set_job_hook([](std::string_view) { throw 42; });
    EXPECT_EQ(call(state, rt, "connect", connect_args), err("스레드 오류: task 2 panicked"));
    testing::set_job_hook(nullptr);
    // Failed connect jobs leave the status Disconnected.
    EXPECT_EQ(state.get_status(), ConnectionStatus::disconnected());
}

TEST(RuntimeJobs, ShutdownCancelsQueuedJobsFinishesRunningOnesAndRefusesNewCalls) {
    AppState state;
    auto rt = std::make_unique<Runtime>(RuntimeOptions{2, 1});
    Runtime* raw = rt.get();
    // The first job holds the only pool thread until shutdown has begun, then fails.
    std::atomic<bool> running{false};
    // The hook spins until closing() is true, so the first job is still running when shutdown
    // begins, and only then throws.
    testing::set_job_hook([raw, &running](std::string_view) {
        running = true;
        while (!raw->closing()) std::this_thread::yield();
        throw std::runtime_error("late");
    });
    const json connect_args = {{"server", "d"}, {"username", "u"}, {"password", "p"}};
    auto first = dispatch(state, *rt, "connect", connect_args);
    while (!running) std::this_thread::yield();
    // Queued behind the first job, or submitted once closing: cancelled either way.
    auto second = dispatch(state, *rt, "connect", connect_args);
    // shutdown lets the running job finish and cancels the queued one; both still get their
    // answer.
    rt->shutdown();
    EXPECT_EQ(first.get(), err("스레드 오류: task 1 panicked with message \"late\""));
    EXPECT_EQ(second.get(), err("스레드 오류: task 2 was cancelled"));
    testing::set_job_hook(nullptr);

    // After shutdown a pool command is refused at once instead of being queued, while
    // get_connection_status still answers because it never uses the pool.
    auto late = dispatch(state, *rt, "get_folders");
    ASSERT_TRUE(late.ready());
    EXPECT_EQ(late.get(), err("command run time has shut down"));
    EXPECT_EQ(call(state, *rt, "get_connection_status"), ok("\"Disconnected\""));
    // Every call, including the cancelled and the refused ones, is answered exactly once.
    for (auto* p : {&first, &second, &late}) EXPECT_EQ(*p->answers, 1);
}

// IMAP has no time-outs: a job on a dead connection, or a task stuck behind a lock that such an
// exchange holds, may never end. A bounded shutdown gives up on them and lets them run on.
TEST(RuntimeJobs, BoundedShutdownGivesUpOnHeldCommandsWhichStillAnswerOnce) {
    AppState state;
    // With an idle client, get_folders's job fails inside the client once released, without any
    // network traffic.
    put_idle_client(state);
    Runtime rt(RuntimeOptions{2, 2});
    JobGate gate;
    gate.install();
    auto in_job = dispatch(state, rt, "get_folders");
    gate.wait_arrivals(1);
    std::optional<PendingCall> behind_lock;
    {
        // While this guard lives, disconnect's task waits on the IMAP lock, so shutdown_for times
        // out with both tasks counted as running and returns false.
        auto imap = state.imap.lock();  // disconnect's task blocks on its worker thread
        behind_lock = dispatch(state, rt, "disconnect");
        EXPECT_FALSE(rt.shutdown_for(std::chrono::milliseconds(50)));
        EXPECT_EQ(rt.running_tasks(), 2u);
    }
    // A bounded shutdown that gave up still refuses new calls immediately.
    auto late = dispatch(state, rt, "get_mail_list", {{"folder", "INBOX"}, {"start", 0}, {"count", 1}});
    ASSERT_TRUE(late.ready());
    EXPECT_EQ(late.get(), err("command run time has shut down"));

    // Abandoned, not broken: once they can go on, they finish and answer.
    EXPECT_EQ(behind_lock->get(), ok("true"));
    gate.open();
    EXPECT_EQ(in_job.get(), err("연결되지 않음"));
    // With both tasks finished, a second shutdown_for succeeds and the running count drops to 0;
    // the 30 seconds only cap the wait.
    EXPECT_TRUE(rt.shutdown_for(std::chrono::seconds(30)));  // now nothing runs: joins
    EXPECT_EQ(rt.running_tasks(), 0u);
    for (auto* p : {&in_job, &*behind_lock, &late}) EXPECT_EQ(*p->answers, 1);
}

}  // namespace
}  // namespace velmorind::commands
