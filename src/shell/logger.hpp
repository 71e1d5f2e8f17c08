#pragma once
// The process-wide logger that main installs: records of the targets the filter enables go
// to standard error, one line each.
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace velmorind::shell {

inline constexpr const char* kLogFilterVariable = "VELMORIND_LOG";
inline constexpr const char* kLogStyleVariable = "VELMORIND_LOG_STYLE";
inline constexpr const char* kDefaultLogFilter = "info";

// "auto", "always" or "never" (any case); anything else is the automatic style.
spdlog::color_mode parse_log_style(std::optional<std::string_view> style);

// Applies the filter (default "info") and the style, and makes standard error the only
// destination. A second installation is a raised failure.
void install_logger(std::optional<std::string_view> filter, std::optional<std::string_view> style);

// The same, read from VELMORIND_LOG and VELMORIND_LOG_STYLE.
void install_logger_from_env();

namespace testing {
// Lets a test install again.
void forget_installed_logger();
}  // namespace testing

}  // namespace velmorind::shell
