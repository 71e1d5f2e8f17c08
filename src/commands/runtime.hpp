#pragma once
// The command run time: a multi-threaded executor whose worker threads run one coroutine task
// per command, and a separate pool for the blocking jobs (network work). A task waits for its
// job with co_await, so no worker thread is held while the job runs.
//
// Ownership for the application: `runtime()` is a process-wide instance, created on the first
// call (the first dispatched command creates it). The shell calls `shutdown_runtime()` once when
// its event loop has ended: jobs that have not started yet are cancelled (their commands answer
// "스레드 오류: task N was cancelled"), running jobs and tasks are waited for up to a limit, and
// commands dispatched afterwards are answered at once with an error. A job on a connection that
// still trickles may outlast the IMAP silence limit: past the limit the process is let go and such commands
// are abandoned (the instance is never destroyed, so their threads touch nothing freed; the
// caller then ends the process without running static destructors, e.g. std::_Exit).
// Tests make their own `Runtime`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Under ThreadSanitizer, asio's fenced blocks (std::atomic_thread_fence) are neither supported
// nor needed: every hand-over here already goes through asio's mutex-protected queues.
#if defined(__SANITIZE_THREAD__) && !defined(ASIO_DISABLE_FENCED_BLOCK)
#define ASIO_DISABLE_FENCED_BLOCK
#endif
#include <asio.hpp>
#include "mail/debug_text.hpp"

namespace velmorind::commands {

// What a blocking job gives back: its value, or the pool's description of why it has none.
template <class R>
struct JobOutcome {
    std::optional<R> value;
    std::string failure;  // "task N was cancelled" / "task N panicked[ with message \"...\"]"
};

struct RuntimeOptions {
    std::size_t worker_threads = 0;  // 0: one per hardware thread (at least 2)
    // Jobs beyond this many wait for a free thread. A server that stops answering holds a
    // thread for as long as its TCP connection lives, hence a generous pool.
    std::size_t blocking_threads = 32;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();  // shuts down
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` on a worker thread. Returns false (and does nothing) once shutdown has begun.
    bool spawn(asio::awaitable<void> task);

    // Cancels the jobs that have not started, waits for running jobs and for every task, and
    // joins the threads. Safe to call more than once; must not be called from a worker or a
    // blocking-pool thread.
    void shutdown();
    // The same, but waits at most `limit` for the commands that are still running. Returns false
    // when some are running then: the threads are left as they are, and the object must outlive
    // them (destroying it waits for them). Calling shutdown() afterwards waits for good.
    bool shutdown_for(std::chrono::steady_clock::duration limit);
    bool closing() const noexcept { return closing_.load(); }
    // Commands spawned and not yet answered.
    std::size_t running_tasks();

    // Runs `fn` as a numbered job on the blocking pool and resumes the calling task on the
    // worker pool with its outcome. `fn` is destroyed on the blocking thread as soon as it has
    // run (so whatever it owns, such as a lent client, goes down with a failed job there).
    // `job` names the job for the test hook. `fn` is moved from; it is taken by reference
    // because GCC 12 may destroy a temporary inside a co_await expression twice, so callers
    // pass a named local.
    template <class F>
    asio::awaitable<JobOutcome<std::invoke_result_t<F&>>> run_blocking(const char* job, F& fn);

private:
    // Posts a job, or, once closing, runs it at once on this thread (it then cancels itself).
    template <class Job>
    void submit(Job job);
    static void run_job_hook(const char* job);
    static std::string panic_description(std::uint64_t id, std::exception_ptr error);
    void begin_shutdown();
    void task_finished();

    asio::thread_pool workers_;
    asio::thread_pool blocking_;
    std::atomic<std::uint64_t> next_job_{1};
    std::atomic<bool> closing_{false};
    std::mutex spawn_mutex_;     // orders spawn/submit against the start of shutdown
    std::mutex shutdown_mutex_;  // one shutdown at a time
    bool accepting_ = true;      // guarded by spawn_mutex_
    bool joined_ = false;        // guarded by shutdown_mutex_
    std::mutex tasks_mutex_;
    std::condition_variable tasks_done_;
    std::size_t tasks_ = 0;  // guarded by tasks_mutex_
};

// The process-wide run time used by `dispatch_command(AppState&, InvokeCall)`.
Runtime& runtime();
// How long shutdown_runtime() waits for commands that are still running.
inline constexpr std::chrono::seconds kShutdownWaitLimit{10};
// Shuts the process-wide run time down (see the top of this file). Call once at exit. Returns
// false when commands were still running after `limit` and were abandoned (a warning is logged).
bool shutdown_runtime(std::chrono::steady_clock::duration limit = kShutdownWaitLimit);

using mail::debug_quote;

namespace testing {
// Test seam: called on the blocking thread at the start of every job, before its work, with
// the job's name ("connect_job", "get_mail_list_job", ..., "send_mail_job"). A hook that
// throws makes the job fail as a faulted job; one that blocks holds the job. Empty: no hook.
void set_job_hook(std::function<void(std::string_view job)> hook);
}  // namespace testing

// ---- implementation of the templates ----

template <class Job>
void Runtime::submit(Job job) {
    {
        std::lock_guard lock(spawn_mutex_);
        if (accepting_) {
            asio::post(blocking_, std::move(job));
            return;
        }
    }
    job();  // closing_ is set: the job reports itself cancelled
}

template <class F>
asio::awaitable<JobOutcome<std::invoke_result_t<F&>>> Runtime::run_blocking(const char* job_name,
                                                                           F& fn) {
    using R = std::invoke_result_t<F&>;
    auto initiate = [this, job_name](auto handler, F body) {
        auto work = asio::prefer(asio::get_associated_executor(handler, workers_.get_executor()),
                                 asio::execution::outstanding_work.tracked);
        const std::uint64_t id = next_job_.fetch_add(1);
        submit([this, id, job_name, body = std::optional<F>(std::move(body)),
                handler = std::move(handler), work]() mutable {
            JobOutcome<R> outcome;
            if (closing_.load()) {
                outcome.failure = "task " + std::to_string(id) + " was cancelled";
            } else {
                try {
                    run_job_hook(job_name);
                    outcome.value.emplace((*body)());
                } catch (...) {
                    outcome.failure = panic_description(id, std::current_exception());
                }
            }
            body.reset();
            asio::post(work, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                std::move(handler)(std::move(outcome));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(JobOutcome<R>)>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
}

}  // namespace velmorind::commands
