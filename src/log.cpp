/*
 * Builds one shared sink on first use (a stderr colour sink with a UTC timestamp pattern) and
 * creates loggers per target on top of it. get hands back the registered logger or creates and
 * registers a new one under a mutex, so each target ends up with a single logger. set_filter loads
 * per-target levels.
 */
#include "log.hpp"

#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace velmorind::log {

std::shared_ptr<spdlog::sinks::dist_sink_mt> sink() {
    static const auto s = [] {
        auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
        d->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        d->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "[%Y-%m-%dT%H:%M:%S.%fZ %l %n %s:%#] %v", spdlog::pattern_time_type::utc));
        return d;
    }();
    return s;
}

std::shared_ptr<spdlog::logger> get(const char* target) {
    static std::mutex m;
    std::lock_guard lock(m);
    // The lookup and the registration sit under the same lock, so two first calls for one target
    // cannot both create a logger.
    if (auto existing = spdlog::get(target)) return existing;
    auto logger = std::make_shared<spdlog::logger>(target, sink());
    // Takes the level the filter gave this target (or the global one).
    spdlog::initialize_logger(logger);
    return logger;
}

void set_filter(std::string_view filter) {
    spdlog::cfg::helpers::load_levels(std::string(filter));
}

}  // namespace velmorind::log
