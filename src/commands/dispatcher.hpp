#pragma once
// The one way in from the page: a named command with JSON arguments, answered exactly once.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "mail/records.hpp"

namespace velmorind {
class AppState;
}

namespace velmorind::commands {

struct InvokeResponse {
    bool ok = false;
    // ok: the answer's JSON text; otherwise the error as a plain text.
    std::string body;
    // Byte arrays of an ok answer written apart from `body` (an attachment's bytes), whose
    // places `body` marks; mail::join_byte_arrays gives the complete text.
    mail::ByteArrays byte_arrays{};
};

struct InvokeCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object();  // the arguments object
    bool raw_payload = false;  // the body came as raw bytes instead of JSON arguments
    // Called exactly once, from whichever thread finishes the command.
    std::function<void(InvokeResponse)> respond;
};

class Runtime;  // commands/runtime.hpp

// Answers get_connection_status at once on the calling thread; every other command runs as
// a task of the command run time and answers from there. An unknown name is answered at once
// with "Command <name> not found". Uses the process-wide run time (commands/runtime.hpp:
// `runtime()`, created on first use; the shell calls `shutdown_runtime()` at exit).
void dispatch_command(AppState& state, InvokeCall call);
// The same on a given run time (tests).
void dispatch_command(AppState& state, InvokeCall call, Runtime& runtime);

}  // namespace velmorind::commands
