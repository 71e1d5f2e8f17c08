#include "commands/dispatcher.hpp"

#include <cstring>

#include "commands/commands.hpp"
#include "state.hpp"

namespace velmorind::commands {
namespace {

enum class Command {
    logout, connect, get_mail, send_mail, move_mail, disconnect, get_folders, delete_mail,
    search_mail, mark_as_read, get_mail_list, get_connection_status, unknown
};

// By length first: most lengths hold a single command, so one comparison decides.
Command match(const std::string& name) {
    const auto is = [&](const char* candidate) {
        return std::memcmp(name.data(), candidate, name.size()) == 0;
    };
    switch (name.size()) {
    case 6: return is("logout") ? Command::logout : Command::unknown;
    case 7: return is("connect") ? Command::connect : Command::unknown;
    case 8: return is("get_mail") ? Command::get_mail : Command::unknown;
    case 9:
        if (is("send_mail")) return Command::send_mail;
        return is("move_mail") ? Command::move_mail : Command::unknown;
    case 10: return is("disconnect") ? Command::disconnect : Command::unknown;
    case 11:
        if (is("get_folders")) return Command::get_folders;
        if (is("delete_mail")) return Command::delete_mail;
        return is("search_mail") ? Command::search_mail : Command::unknown;
    case 12: return is("mark_as_read") ? Command::mark_as_read : Command::unknown;
    case 13: return is("get_mail_list") ? Command::get_mail_list : Command::unknown;
    case 21:
        return is("get_connection_status") ? Command::get_connection_status : Command::unknown;
    default: return Command::unknown;
    }
}

// dispatch_command answers get_connection_status and unknown names itself.
asio::awaitable<InvokeResponse> not_here() {
    co_return answer_error("command is not run as a task");
}

asio::awaitable<InvokeResponse> run_body(Command command, Runtime& rt, AppState& state,
                                         ArgReader& args) {
    switch (command) {
    case Command::logout: return logout(rt, state, args);
    case Command::connect: return connect(rt, state, args);
    case Command::get_mail: return get_mail(rt, state, args);
    case Command::send_mail: return send_mail(rt, state, args);
    case Command::move_mail: return move_mail(rt, state, args);
    case Command::disconnect: return disconnect(rt, state, args);
    case Command::get_folders: return get_folders(rt, state, args);
    case Command::delete_mail: return delete_mail(rt, state, args);
    case Command::search_mail: return search_mail(rt, state, args);
    case Command::mark_as_read: return mark_as_read(rt, state, args);
    case Command::get_mail_list: return get_mail_list(rt, state, args);
    case Command::get_connection_status:
    case Command::unknown: break;
    }
    return not_here();
}

void respond(InvokeCall& call, InvokeResponse response) {
    try {
        call.respond(std::move(response));
    } catch (...) {
        // The shell's responder failing is the shell's affair; the command is done.
    }
}

// One command as a task: read the arguments, run the body, answer exactly once.
asio::awaitable<void> command_task(Command command, Runtime& rt, AppState& state,
                                   std::shared_ptr<InvokeCall> call) {
    InvokeResponse response;
    try {
        ArgReader args(*call);
        response = co_await run_body(command, rt, state, args);
    } catch (const std::exception& e) {
        response = answer_error("command " + call->command + " failed: " + e.what());
    } catch (...) {
        response = answer_error("command " + call->command + " failed");
    }
    respond(*call, std::move(response));
}

}  // namespace

void dispatch_command(AppState& state, InvokeCall call) {
    dispatch_command(state, std::move(call), runtime());
}

void dispatch_command(AppState& state, InvokeCall call, Runtime& rt) {
    const Command command = match(call.command);
    if (command == Command::unknown) {
        respond(call, answer_error("Command " + call.command + " not found"));
        return;
    }
    if (command == Command::get_connection_status) {
        respond(call, answer_ok(state.get_status().to_json()));
        return;
    }
    // The task owns the call; the responder is still ours if the run time refuses the task.
    auto shared = std::make_shared<InvokeCall>(std::move(call));
    if (!rt.spawn(command_task(command, rt, state, shared)))
        respond(*shared, answer_error("command run time has shut down"));
}

}  // namespace velmorind::commands
