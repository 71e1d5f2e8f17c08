#include "commands/dispatcher.hpp"

#include <string_view>
#include <utility>

#include "commands/commands.hpp"
#include "state.hpp"

namespace velmorind::commands {
namespace {

using TaskBody = asio::awaitable<InvokeResponse> (*)(Runtime&, AppState&, ArgReader&);
using AtOnce = InvokeResponse (*)(AppState&);

asio::awaitable<InvokeResponse> answer_now(InvokeResponse response) { co_return response; }

// Reads the arguments, then starts the body. The one place a command's arguments are rejected:
// the answer is the first failed key's text, and the body, which alone touches slots, never runs.
template <class Args, asio::awaitable<InvokeResponse> (*Body)(Runtime&, AppState&, Args)>
asio::awaitable<InvokeResponse> read_then_run(Runtime& rt, AppState& state, ArgReader& reader) {
    Args args;
    if (!args.read(reader)) return answer_now(answer_error(reader.rejection()));
    return Body(rt, state, std::move(args));
}

InvokeResponse get_connection_status(AppState& state) {
    return answer_ok(state.get_status().to_json());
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

// The task owns the call; the responder is still ours if the run time refuses the task.
void spawn_task(TaskBody body, AppState& state, InvokeCall& call, Runtime& rt) {
    auto shared = std::make_shared<InvokeCall>(std::move(call));
    if (!rt.spawn(command_task(body, rt, state, shared)))
        respond(*shared, answer_error("command run time has shut down"));
}

}  // namespace

void dispatch_command(AppState& state, InvokeCall call) {
    dispatch_command(state, std::move(call), runtime());
}

void dispatch_command(AppState& state, InvokeCall call, Runtime& rt) {
    for (const Command& command : kCommands) {
        if (command.name != call.command) continue;
        if (command.at_once) {
            respond(call, command.at_once(state));
        } else {
            spawn_task(command.task, state, call, rt);
        }
        return;
    }
    respond(call, answer_error("Command " + call.command + " not found"));
}

}  // namespace velmorind::commands
