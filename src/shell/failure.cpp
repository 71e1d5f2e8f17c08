/*
 * Reports failures on standard error and ends the process on an uncaught exception. raise_failure
 * writes a report with its source place, then throws Failure. on_terminate skips a Failure, since
 * it was already reported, reports any other exception without a place, and exits with
 * kFailureExitCode. install_failure_handlers should run on the main thread first; until then
 * main_thread_id is 0 and no thread is named "main".
 */
#include "shell/failure.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace velmorind::shell {
namespace {

std::atomic<pid_t> main_thread_id{0};

// The kernel's thread id, the number each report prints.
pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

[[noreturn]] void on_terminate() {
    if (auto error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const Failure&) {
            // Reported when it was raised.
        } catch (const std::exception& e) {
            write_failure_report(e.what(), nullptr);
        } catch (...) {
            write_failure_report("unknown failure", nullptr);
        }
    } else {
        write_failure_report("terminate called without an active failure", nullptr);
    }
    // std::_Exit runs no atexit handlers or destructors, so buffered output must be flushed first.
    std::fflush(nullptr);
    std::_Exit(kFailureExitCode);
}

}  // namespace

std::string current_thread_name() {
    if (thread_id() == main_thread_id.load()) return "main";
    char name[64] = {};
    // A failed call and an empty name both give "<unnamed>".
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
        return "<unnamed>";
    return name;
}

void write_failure_report(std::string_view message, const std::source_location* where) {
    std::string report = "thread '" + current_thread_name() + "' (" + std::to_string(thread_id()) +
                         ") failed at ";
    if (where) {
        report += std::string(where->file_name()) + ":" + std::to_string(where->line()) + ":" +
                  std::to_string(where->column());
    } else {
        report += "<unknown place>";
    }
    report += ":\n";
    report += message;
    report += "\n";
    // One write, so reports of two threads do not interleave.
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

void raise_failure(std::string message, std::source_location where) {
    write_failure_report(message, &where);
    // The Failure type tells on_terminate this report is already written, so it is not written
    // twice.
    throw Failure(message);
}

void install_failure_handlers() {
    main_thread_id = thread_id();
    std::set_terminate(&on_terminate);
}

}  // namespace velmorind::shell
