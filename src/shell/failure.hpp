#pragma once
// Raised failures: the report goes to standard error the moment a failure is raised (thread
// name and id, source place, message); the exception then unwinds to whoever catches it.
// Uncaught, the terminate handler ends the process with exit code 101.
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmorind::shell {

inline constexpr int kFailureExitCode = 101;

// A failure whose report has already been written.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the report and throws Failure(message).
[[noreturn]] void raise_failure(std::string message,
                                std::source_location where = std::source_location::current());

// "thread '<name>' (<id>) failed at <file>:<line>:<column>:" and the message, on stderr.
void write_failure_report(std::string_view message, const std::source_location* where);

// The calling thread's name: "main" for the thread that installed the handlers, else the
// name the thread was given ("<unnamed>" when it has none).
std::string current_thread_name();

// Installs the terminate handler (exit code 101 after reporting any failure that was not
// reported yet) and records the calling thread as the main thread.
void install_failure_handlers();

}  // namespace velmorind::shell
