#include "commands/dispatcher.hpp"

#include <cstring>
#include <string_view>

#include "commands/commands.hpp"
#include "state.hpp"

namespace velmorind::commands {
namespace {

using TaskBody = asio::awaitable<InvokeResponse> (*)(Runtime&, AppState&, ArgReader&);
using AtOnce = InvokeResponse (*)(AppState&);

// Reads the arguments, then runs the body. The one place a command's arguments are rejected:
// the answer is the first failed key's text, and the body, which alone touches slots, never runs.
template <class Args, asio::awaitable<InvokeResponse> (*Body)(Runtime&, AppState&, Args&)>
asio::awaitable<InvokeResponse> read_then_run(Runtime& rt, AppState& state, ArgReader& reader) {
    Args args;
    if (!args.read(reader)) co_return answer_error(reader.rejection());
    co_return co_await Body(rt, state, args);
}

// A command: its name, and either the body its task runs or the answer given at once.
struct Command {
    std::string_view name;
    TaskBody task = nullptr;
    AtOnce at_once = nullptr;
};

// Adding a command means adding its line here.
constexpr Command kCommands[] = {
    // The page polls the status while jobs hold every thread: answered on the calling thread,
    // it never waits behind them.
    {"get_connection_status", nullptr, get_connection_status},
    {"connect", read_then_run<ConnectArgs, connect>},
    {"disconnect", read_then_run<NoArgs, disconnect>},
    {"logout", read_then_run<NoArgs, logout>},
    {"get_folders", read_then_run<NoArgs, get_folders>},
    {"get_mail_list", read_then_run<MailListArgs, get_mail_list>},
    {"get_mail", read_then_run<MailRef, get_mail>},
    {"search_mail", read_then_run<SearchArgs, search_mail>},
    {"mark_as_read", read_then_run<MailRef, mark_as_read>},
    {"move_mail", read_then_run<MoveArgs, move_mail>},
    {"delete_mail", read_then_run<MailRef, delete_mail>},
    {"send_mail", read_then_run<SendArgs, send_mail>},
};

// By length first: most names differ in length, so the bytes are compared about once.
const Command* match(const std::string& name) {
    for (const Command& c : kCommands) {
        if (c.name.size() == name.size() && std::memcmp(c.name.data(), name.data(), name.size()) == 0)
            return &c;
    }
    return nullptr;
}

void respond(InvokeCall& call, InvokeResponse response) {
    try {
        call.respond(std::move(response));
    } catch (...) {
        // The shell's responder failing is the shell's affair; the command is done.
    }
}

// One command as a task: read the arguments, run the body, answer exactly once.
asio::awaitable<void> command_task(TaskBody body, Runtime& rt, AppState& state,
                                   std::shared_ptr<InvokeCall> call) {
    InvokeResponse response;
    try {
        ArgReader args(*call);
        response = co_await body(rt, state, args);
    } catch (const std::exception& e) {
        response = answer_error("command " + call->command + " failed: " + e.what());
    } catch (...) {
        response = answer_error("command " + call->command + " failed");
    }
    respond(*call, std::move(response));
}

}  // namespace

InvokeResponse get_connection_status(AppState& state) {
    return answer_ok(state.get_status().to_json());
}

void dispatch_command(AppState& state, InvokeCall call) {
    dispatch_command(state, std::move(call), runtime());
}

void dispatch_command(AppState& state, InvokeCall call, Runtime& rt) {
    const Command* command = match(call.command);
    if (!command) {
        respond(call, answer_error("Command " + call.command + " not found"));
        return;
    }
    if (command->at_once) {
        respond(call, command->at_once(state));
        return;
    }
    // The task owns the call; the responder is still ours if the run time refuses the task.
    auto shared = std::make_shared<InvokeCall>(std::move(call));
    if (!rt.spawn(command_task(command->task, rt, state, shared)))
        respond(*shared, answer_error("command run time has shut down"));
}

}  // namespace velmorind::commands
