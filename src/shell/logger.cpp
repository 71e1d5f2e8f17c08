#include "shell/logger.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "log.hpp"
#include "shell/failure.hpp"

namespace velmorind::shell {
namespace {

std::atomic<bool> installed{false};

std::optional<std::string_view> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

spdlog::color_mode parse_log_style(std::optional<std::string_view> style) {
    if (!style) return spdlog::color_mode::automatic;
    std::string lower(*style);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "always") return spdlog::color_mode::always;
    if (lower == "never") return spdlog::color_mode::never;
    return spdlog::color_mode::automatic;
}

void install_logger(std::optional<std::string_view> filter, std::optional<std::string_view> style) {
    if (installed.exchange(true)) {
        raise_failure("attempted to install the logger after it was already installed");
    }
    auto out = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(parse_log_style(style));
    log::sink()->set_sinks({out});
    // One line: time, level, target, source file and line, message.
    // Every logger, present and future, formats with this (spdlog hands each new logger the
    // registry's formatter, which it passes down to the sinks).
    spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n %s:%#] %v", spdlog::pattern_time_type::utc));
    log::set_filter(filter.value_or(kDefaultLogFilter));
}

void install_logger_from_env() {
    install_logger(env(kLogFilterVariable), env(kLogStyleVariable));
}

namespace testing {
void forget_installed_logger() { installed = false; }
}  // namespace testing

}  // namespace velmorind::shell
