#include "commands/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "log.hpp"

namespace velmorind::commands {
namespace {

std::size_t worker_count(const RuntimeOptions& options) {
    if (options.worker_threads != 0) return options.worker_threads;
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

std::mutex hook_mutex;
std::shared_ptr<const std::function<void(std::string_view)>> job_hook;

std::mutex global_mutex;
Runtime* global_runtime = nullptr;  // deliberately never destroyed: see shutdown_runtime

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : workers_(worker_count(options)), blocking_(std::max<std::size_t>(1, options.blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(asio::awaitable<void> task) {
    std::lock_guard lock(spawn_mutex_);
    if (!accepting_) return false;
    {
        std::lock_guard count(tasks_mutex_);
        ++tasks_;
    }
    asio::co_spawn(workers_, std::move(task), [this](std::exception_ptr) { task_finished(); });
    return true;
}

void Runtime::task_finished() {
    std::lock_guard lock(tasks_mutex_);
    if (--tasks_ == 0) tasks_done_.notify_all();
}

std::size_t Runtime::running_tasks() {
    std::lock_guard lock(tasks_mutex_);
    return tasks_;
}

void Runtime::begin_shutdown() {
    // From here no task is spawned and no job is posted; a job already queued sees closing_
    // when it starts and cancels itself.
    std::lock_guard lock(spawn_mutex_);
    closing_.store(true);
    accepting_ = false;
}

void Runtime::shutdown() {
    std::lock_guard once(shutdown_mutex_);
    if (joined_) return;
    begin_shutdown();
    // Queued jobs cancel themselves, running ones finish; each posts its completion to the
    // workers, which then run every task to its answer.
    blocking_.join();
    workers_.join();
    joined_ = true;
}

bool Runtime::shutdown_for(std::chrono::steady_clock::duration limit) {
    std::lock_guard once(shutdown_mutex_);
    if (joined_) return true;
    begin_shutdown();
    {
        // Every job belongs to a task that awaits it, so no task left means no job left.
        std::unique_lock lock(tasks_mutex_);
        if (!tasks_done_.wait_for(lock, limit, [this] { return tasks_ == 0; })) return false;
    }
    blocking_.join();
    workers_.join();
    joined_ = true;
    return true;
}

void Runtime::run_job_hook(const char* job) {
    std::shared_ptr<const std::function<void(std::string_view)>> hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = job_hook;
    }
    if (hook) (*hook)(job);
}

std::string Runtime::panic_description(std::uint64_t id, std::exception_ptr error) {
    std::string prefix = "task " + std::to_string(id) + " panicked";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return prefix + " with message " + debug_quote(e.what());
    } catch (...) {
        return prefix;
    }
}

Runtime& runtime() {
    std::lock_guard lock(global_mutex);
    if (!global_runtime) global_runtime = new Runtime();
    return *global_runtime;
}

bool shutdown_runtime(std::chrono::steady_clock::duration limit) {
    Runtime* rt = nullptr;
    {
        std::lock_guard lock(global_mutex);
        rt = global_runtime;
    }
    // The object itself stays: a late dispatch still finds it and is refused, and abandoned
    // commands go on using it.
    if (!rt || rt->shutdown_for(limit)) return true;
    VM_LOG_WARN(log::kCommands, "종료 대기 시간 초과: 끝나지 않은 명령 {}개를 두고 종료",
                rt->running_tasks());
    return false;
}

namespace testing {
void set_job_hook(std::function<void(std::string_view job)> hook) {
    std::lock_guard lock(hook_mutex);
    job_hook = hook ? std::make_shared<const std::function<void(std::string_view)>>(std::move(hook))
                    : nullptr;
}
}  // namespace testing

}  // namespace velmorind::commands
