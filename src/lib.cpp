/*
 * Assembles the shell builder (the open plugin, the AppState under its type path, a command
 * handler and an empty setup hook), builds the application context on a thread of its own and
 * hands both to the run step. run_with keeps the order: failure handlers, assembly, the
 * after_assembly hook, the context build, then the run. StartupSeams supplies thread creation, the
 * context build and the run, so each can be swapped. Any text run_app gives back is raised as a
 * failure.
 */
#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "commands/dispatcher.hpp"
#include "state.hpp"

namespace velmorind {
namespace {

constexpr const char* kAppStateTypePath = "velmorind_mail_lib::state::AppState";
constexpr const char* kContextFailedLine = "error: the application context failed during its creation\n";

// `build` points into the caller's seams, which outlive the join.
struct ContextThread {
    const std::function<shell::AppContext()>* build;
    std::optional<shell::AppContext> context;  // empty: the build raised a failure
};

// On any failure `context` stays empty. A shell::Failure has already been reported; other
// exceptions are reported here, so the caller only has to check whether `context` is set.
void* context_thread_body(void* data) {
    auto* job = static_cast<ContextThread*>(data);
    pthread_setname_np(pthread_self(), kContextThreadName);  // a name that does not stick is ignored
    try {
        job->context.emplace((*job->build)());
    } catch (const shell::Failure&) {
        // Reported when raised.
    } catch (const std::exception& e) {
        shell::write_failure_report(e.what(), nullptr);
    } catch (...) {
        shell::write_failure_report("unknown failure", nullptr);
    }
    return nullptr;
}

}  // namespace

shell::Builder assemble_builder() {
    shell::Builder builder;
    builder.plugin(shell::shell_open_plugin());
    builder.manage(kAppStateTypePath, std::make_shared<AppState>());
    builder.invoke_handler([](const shell::StateManager& states, commands::InvokeCall call) {
        // The state is looked up on each call. When it is missing, the call gets a false answer
        // naming the type path and the command, and it is not dispatched.
        AppState* state = states.get<AppState>(kAppStateTypePath);
        if (!state) {
            call.respond({false, std::string("state not managed for `") + kAppStateTypePath + "` on command `" +
                                     call.command + "`"});
            return;
        }
        commands::dispatch_command(*state, std::move(call));
    });
    builder.setup([]() -> std::optional<std::string> { return std::nullopt; });
    return builder;
}

shell::AppContext build_context_on_thread(const StartupSeams& seams) {
    ContextThread job{&seams.build_context, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextThreadStackSize);
    pthread_t thread;
    const int error = seams.create_thread(&thread, &attr, &context_thread_body, &job);
    // Attributes are read only when the thread is created, so they can be destroyed before the
    // join.
    pthread_attr_destroy(&attr);
    if (error != 0) {
        shell::raise_failure("unable to create thread with 8MiB stack: " + std::string(std::strerror(error)) +
                             " (os error " + std::to_string(error) + ")");
    }
    // `job` lives on this stack, so it is read only after the thread has finished writing it.
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fputs(kContextFailedLine, stderr);
        // Every stream is flushed first because _Exit skips atexit handlers and buffer flushing.
        std::fflush(nullptr);
        std::_Exit(shell::kFailureExitCode);
    }
    return std::move(*job.context);
}

void run_with(StartupSeams seams) {
    shell::install_failure_handlers();
    shell::Builder builder = assemble_builder();
    if (seams.after_assembly) seams.after_assembly(builder);
    shell::AppContext context = build_context_on_thread(seams);
    const std::string error = seams.run_app(builder, std::move(context));
    shell::raise_failure("애플리케이션 실행 중 오류 발생: " + error);
}

void run() { run_with(StartupSeams{}); }

}  // namespace velmorind
