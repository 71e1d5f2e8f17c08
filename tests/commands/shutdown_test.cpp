// Shutting down the process-wide run time at exit while a command can never finish. Its own
// executable: the process-wide run time cannot be started again once shut down.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "command_test_util.hpp"

namespace velmorind::commands {
namespace {

using namespace test;

// A call through the application's entry point, which uses the process-wide run time.
PendingCall dispatch_global(AppState& state, std::string name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<InvokeResponse>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    InvokeCall call;
    call.command = std::move(name);
    call.args = std::move(args);
    call.respond = [promise, answers](InvokeResponse r) {
        if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
    };
    PendingCall pending{promise->get_future(), answers};
    dispatch_command(state, std::move(call));
    return pending;
}

TEST(ProcessRuntime, ShutdownDoesNotWaitForeverForAJobThatDoesNotEnd) {
    AppState state;
    put_idle_client(state);
    state.set_status(ConnectionStatus::connected());
    LogCapture logs;
    JobGate gate;
    gate.install();
    auto stuck = dispatch_global(state, "get_mail_list", {{"folder", "INBOX"}, {"start", 0}, {"count", 50}});
    gate.wait_arrivals(1);

    EXPECT_FALSE(shutdown_runtime(std::chrono::milliseconds(50)));
    EXPECT_EQ(logs.commands_lines(),
              std::vector<std::string>{"warn 종료 대기 시간 초과: 끝나지 않은 명령 1개를 두고 종료"});
    auto late = dispatch_global(state, "get_folders");
    ASSERT_TRUE(late.ready());
    EXPECT_EQ(late.get(), err("command run time has shut down"));
    EXPECT_EQ(dispatch_global(state, "get_connection_status").get(), ok("\"Connected\""));

    // The abandoned command still ends properly if its job ever returns.
    gate.open();
    EXPECT_EQ(stuck.get(), err("연결되지 않음"));
    EXPECT_EQ(*stuck.answers, 1);
    EXPECT_TRUE(shutdown_runtime());
}

}  // namespace
}  // namespace velmorind::commands
