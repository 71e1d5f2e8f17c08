#pragma once
// Logging facade: one spdlog logger per target (the module path printed with each record),
// all writing through one shared sink so main can pick the output and tests can capture it.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace velmorind::log {

inline constexpr const char* kMain = "velmorind_mail";
inline constexpr const char* kImap = "velmorind_mail_lib::mail::imap_client";
inline constexpr const char* kSmtp = "velmorind_mail_lib::mail::smtp_client";
inline constexpr const char* kCommands = "velmorind_mail_lib::commands";
inline constexpr const char* kLib = "velmorind_mail_lib";

// The logger of a target, created on first use.
std::shared_ptr<spdlog::logger> get(const char* target);
// The sink every logger writes to. Until main installs its own, records go to stderr.
std::shared_ptr<spdlog::sinks::dist_sink_mt> sink();
// Applies a filter such as "info" or "warn,velmorind_mail_lib::mail::imap_client=debug".
void set_filter(std::string_view filter);

}  // namespace velmorind::log

// A record below the logger's level is not formatted (spdlog checks the level first).
#define VM_LOG_TRACE(target, ...) SPDLOG_LOGGER_CALL(::velmorind::log::get(target), spdlog::level::trace, __VA_ARGS__)
#define VM_LOG_DEBUG(target, ...) SPDLOG_LOGGER_CALL(::velmorind::log::get(target), spdlog::level::debug, __VA_ARGS__)
#define VM_LOG_INFO(target, ...) SPDLOG_LOGGER_CALL(::velmorind::log::get(target), spdlog::level::info, __VA_ARGS__)
#define VM_LOG_WARN(target, ...) SPDLOG_LOGGER_CALL(::velmorind::log::get(target), spdlog::level::warn, __VA_ARGS__)
#define VM_LOG_ERROR(target, ...) SPDLOG_LOGGER_CALL(::velmorind::log::get(target), spdlog::level::err, __VA_ARGS__)
