// Start-up: the logger, the context creation thread, and every way start-up can fail.
#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "lib.hpp"
#include "log.hpp"
#include "shell/failure.hpp"
#include "shell/logger.hpp"
#include "state.hpp"

namespace velmorind {
namespace {

using ::testing::ExitedWithCode;

// In a death test the statement runs inside gtest's own try block; rethrowing into
// std::terminate gives what an uncaught failure on the main thread gives.
#define UNCAUGHT(statement)      \
    do {                         \
        try {                    \
            statement;           \
        } catch (...) {          \
            std::terminate();    \
        }                        \
    } while (0)

// A run that gets as far as running the application prints what it was given and stops.
std::string never_runs(shell::Builder&, shell::AppContext) {
    // _Exit ends the death-test child without running destructors; exit code 7 matches none of the
    // codes the tests expect, so reaching the application makes those tests fail.
    std::fputs("the application ran\n", stderr);
    std::_Exit(7);
}

// The build seam reports its thread's name, whether that thread is the main thread and its stack
// size; 8388608 is 8 MiB (8 * 1024 * 1024).
TEST(StartupDeathTest, NormalStartBuildsTheContextOnItsOwnThread) {
    StartupSeams seams;
    seams.build_context = [] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        pthread_attr_t attr;
        std::size_t stack = 0;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        std::fprintf(stderr, "built on %s, %s, stack %zu\n", name,
                     shell::current_thread_name() == "main" ? "main" : "not main", stack);
        shell::AppContext context = shell::build_app_context();
        // The marker identifier lets run_app show that it got the very context built on the
        // creation thread.
        context.config.identifier = "test.marker.value";
        return context;
    };
    seams.run_app = [](shell::Builder& builder, shell::AppContext context) -> std::string {
        // Prints the plugin count, whether a "shell" plugin exists and whether AppState is
        // registered under its type name.
        std::fprintf(stderr, "plugins %zu shell %d state %d context %s\n", builder.plugin_count(),
                     builder.has_plugin("shell") ? 1 : 0,
                     builder.states().get<AppState>("velmorind_mail_lib::state::AppState") ? 1 : 0,
                     context.config.identifier.c_str());
        // Exits with 0 straight away so that the child ends with the code the test expects instead
        // of returning into run_with.
        std::_Exit(0);
    };
    EXPECT_EXIT(UNCAUGHT(run_with(seams)), ExitedWithCode(0),
                "built on app-ctx-create, not main, stack 8388608\n"
                "plugins 1 shell 1 state 1 context test.marker.value");
}

TEST(StartupDeathTest, ThreadThatCannotBeCreated) {
    StartupSeams seams;
    // The thread seam fails with EAGAIN, error 11 on Linux, which is reported with its system
    // message and ends the process with 101.
    seams.create_thread = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
    seams.run_app = never_runs;
    EXPECT_EXIT(UNCAUGHT(run_with(seams)), ExitedWithCode(101),
                "^thread 'main' \\([0-9]+\\) failed at src/lib.cpp:[0-9]+:[0-9]+:\n"
                "unable to create thread with 8MiB stack: Resource temporarily unavailable \\(os error 11\\)\n$");
}

TEST(StartupDeathTest, FailedBuildGivesItsReportThenRunsLine) {
    StartupSeams seams;
    // raise_failure records its place in this test file, so the report names the creation thread
    // and this file before run's closing line.
    seams.build_context = []() -> shell::AppContext { shell::raise_failure("the context broke"); };
    seams.run_app = never_runs;
    EXPECT_EXIT(UNCAUGHT(run_with(seams)), ExitedWithCode(101),
                "^thread 'app-ctx-create' \\([0-9]+\\) failed at tests/shell/startup_test.cpp:[0-9]+:[0-9]+:\n"
                "the context broke\n"
                "error: the application context failed during its creation\n$");

    // A failure that was not raised through raise_failure is reported once as well.
    seams.build_context = []() -> shell::AppContext { throw std::runtime_error("plain failure"); };
    // An exception thrown without raise_failure has no recorded place and shows as "<unknown
    // place>".
    EXPECT_EXIT(UNCAUGHT(run_with(seams)), ExitedWithCode(101),
                "^thread 'app-ctx-create' \\([0-9]+\\) failed at <unknown place>:\nplain failure\n"
                "error: the application context failed during its creation\n$");

    // The real build with a version text that does not parse.
    seams.build_context = [] {
        shell::AppContext context = shell::build_app_context();
        // "0.1" has only two parts, so parse throws inside the creation thread and start-up fails
        // with the same closing line.
        context.package_info.version = shell::SemVer::parse("0.1");
        return context;
    };
    EXPECT_EXIT(UNCAUGHT(run_with(seams)), ExitedWithCode(101),
                "invalid semantic version: \"0.1\"\nerror: the application context failed during its creation\n$");
}

TEST(StartupDeathTest, FailedRunIsFatalInKorean) {
    StartupSeams seams;
    // A non-empty string from run_app counts as a failed run and is reported on the main thread
    // after the Korean prefix.
    seams.run_app = [](shell::Builder&, shell::AppContext) -> std::string { return "no display"; };
    EXPECT_EXIT(UNCAUGHT(run_with(seams)), ExitedWithCode(101),
                "^thread 'main' \\([0-9]+\\) failed at src/lib.cpp:[0-9]+:[0-9]+:\n"
                "애플리케이션 실행 중 오류 발생: no display\n$");
}

TEST(StartupDeathTest, StateRegisteredTwiceIsFatalAndNamesTheType) {
    StartupSeams seams;
    // Registering AppState again after assembly makes manage fail, and the report names the type.
    seams.after_assembly = [](shell::Builder& builder) {
        builder.manage("velmorind_mail_lib::state::AppState", std::make_shared<AppState>());
    };
    seams.run_app = never_runs;
    EXPECT_EXIT(UNCAUGHT(run_with(seams)), ExitedWithCode(101),
                "state for type 'velmorind_mail_lib::state::AppState' is already being managed\n$");
}

// With the handlers installed, an uncaught exception on the main thread prints the thread's report
// and exits with 101.
TEST(StartupDeathTest, UncaughtFailureOnMainThreadExitsWith101) {
    EXPECT_EXIT(UNCAUGHT({
                    shell::install_failure_handlers();
                    throw std::logic_error("out of order");
                }), ExitedWithCode(101),
                "^thread 'main' \\([0-9]+\\) failed at <unknown place>:\nout of order\n$");
}

// The logger is forgotten first so that the first install succeeds and only the second one fails.
TEST(StartupDeathTest, SecondLoggerIsFatal) {
    shell::install_failure_handlers();
    EXPECT_EXIT(UNCAUGHT({
                    shell::testing::forget_installed_logger();
                    shell::install_logger(std::nullopt, "never");
                    shell::install_logger(std::nullopt, "never");
                }),
                ExitedWithCode(101), "logger after it was already installed\n$");
}

// Counts how often it is formatted, to see that a filtered-out record is never built.
struct Probe {
    // Counts format calls on Probe across all records; the logger test resets it before each case.
    static inline int formatted = 0;
};

}  // namespace
}  // namespace velmorind

// Formats every Probe as the text "probe" and counts each call, so a record that is filtered out
// and never built leaves the count unchanged.
template <>
struct fmt::formatter<velmorind::Probe> : fmt::formatter<std::string_view> {
    auto format(const velmorind::Probe&, fmt::format_context& ctx) const {
        ++velmorind::Probe::formatted;
        return fmt::formatter<std::string_view>::format("probe", ctx);
    }
};

namespace velmorind {
namespace {

TEST(Logger, FilterAndStyle) {
    using spdlog::color_mode;
    const struct {
        std::optional<std::string_view> value;
        color_mode mode;
    } styles[] = {{std::nullopt, color_mode::automatic}, {"auto", color_mode::automatic},
                  {"always", color_mode::always},     {"ALWAYS", color_mode::always},
                  {"never", color_mode::never},       {"sometimes", color_mode::automatic}};
    // Style names are matched without regard to case ("ALWAYS"); unset or unknown names give
    // automatic.
    for (const auto& s : styles) EXPECT_EQ(shell::parse_log_style(s.value), s.mode);

    const struct {
        std::optional<std::string_view> filter;
        bool main_info, commands_info, commands_debug, imap_debug, imap_warn;
    } cases[] = {
        {std::nullopt, true, true, false, false, true},
        {"warn", false, false, false, false, true},
        {"warn,velmorind_mail_lib::commands=debug", false, true, true, false, true},
        {"debug", true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter.value_or("(unset)")));
        // Each case forgets the previous logger first, since installing a second one is fatal.
        shell::testing::forget_installed_logger();
        shell::install_logger(c.filter, "never");
        std::ostringstream out;
        // An extra ostream sink captures the output so that each record can be searched for.
        log::sink()->add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
        Probe::formatted = 0;
        VM_LOG_INFO(log::kMain, "main info {}", Probe{});
        VM_LOG_INFO(log::kCommands, "commands info {}", Probe{});
        VM_LOG_DEBUG(log::kCommands, "commands debug {}", Probe{});
        VM_LOG_DEBUG(log::kImap, "imap debug {}", Probe{});
        VM_LOG_WARN(log::kImap, "imap warn {}", Probe{});
        const std::string text = out.str();
        EXPECT_EQ(text.find("main info") != std::string::npos, c.main_info);
        EXPECT_EQ(text.find("commands info") != std::string::npos, c.commands_info);
        EXPECT_EQ(text.find("commands debug") != std::string::npos, c.commands_debug);
        EXPECT_EQ(text.find("imap debug") != std::string::npos, c.imap_debug);
        EXPECT_EQ(text.find("imap warn") != std::string::npos, c.imap_warn);
        // Records below the filter are never formatted.
        EXPECT_EQ(Probe::formatted, c.main_info + c.commands_info + c.commands_debug + c.imap_debug + c.imap_warn);
    }
    // Leaves a default logger installed for the tests that follow.
    shell::testing::forget_installed_logger();
    shell::install_logger(std::nullopt, std::nullopt);
}

}  // namespace
}  // namespace velmorind
