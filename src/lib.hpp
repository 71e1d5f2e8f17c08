#pragma once
// The library's start-up routine: assembles the application on the web-view shell and runs it.
#include <pthread.h>

#include <functional>
#include <string>

#include "shell/app_context.hpp"
#include "shell/builder.hpp"

namespace velmorind {

// Runs the application; the window's event loop ends the process. Never returns.
[[noreturn]] void run();

// The name and stack size of the thread that builds the application context.
inline constexpr const char* kContextThreadName = "app-ctx-create";
inline constexpr std::size_t kContextThreadStackSize = 8u * 1024u * 1024u;

// The operations `run` relies on, replaceable so that tests can make each of them fail.
struct StartupSeams {
    int (*create_thread)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = &pthread_create;
    std::function<shell::AppContext()> build_context = &shell::build_app_context;
    // Runs the application; comes back only with an error text.
    std::function<std::string(shell::Builder&, shell::AppContext)> run_app =
        [](shell::Builder& builder, shell::AppContext context) { return builder.run(std::move(context)); };
    // Sees the assembled builder before the context is built.
    std::function<void(shell::Builder&)> after_assembly;
};

[[noreturn]] void run_with(StartupSeams seams);

// Steps 1 to 5 of start-up: the builder with its plugin, AppState, the command handler and the
// setup hook.
shell::Builder assemble_builder();

// Builds the context on the context creation thread and waits for it. A thread that cannot be
// created is a raised failure; a failed build writes run's line and exits with 101.
shell::AppContext build_context_on_thread(const StartupSeams& seams);

}  // namespace velmorind
