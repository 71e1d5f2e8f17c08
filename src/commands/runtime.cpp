#include "commands/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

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
    asio::co_spawn(workers_, std::move(task), asio::detached);
    return true;
}

void Runtime::shutdown() {
    std::lock_guard once(shutdown_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    {
        // From here no task is spawned and no job is posted; a job already queued sees
        // closing_ when it starts and cancels itself.
        std::lock_guard lock(spawn_mutex_);
        closing_.store(true);
        accepting_ = false;
    }
    // Queued jobs cancel themselves, running ones finish; each posts its completion to the
    // workers, which then run every task to its answer.
    blocking_.join();
    workers_.join();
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

void shutdown_runtime() {
    Runtime* rt = nullptr;
    {
        std::lock_guard lock(global_mutex);
        rt = global_runtime;
    }
    // The object itself stays: a late dispatch still finds it and is refused.
    if (rt) rt->shutdown();
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    char buf[16];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 control characters (U+0080..U+009F) are escaped as well.
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
            out += buf;
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

namespace testing {
void set_job_hook(std::function<void(std::string_view job)> hook) {
    std::lock_guard lock(hook_mutex);
    job_hook = hook ? std::make_shared<const std::function<void(std::string_view)>>(std::move(hook))
                    : nullptr;
}
}  // namespace testing

}  // namespace velmorind::commands
