#pragma once
// Reading a command's arguments by key. Each read either gives the value or records the
// rejection text ("invalid args `key` for command `name`: reason") and gives nothing; a command
// stops at its first failed read and answers that text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"

namespace velmorind::commands {

class ArgReader {
public:
    explicit ArgReader(const InvokeCall& call) : call_(call) {}

    std::optional<std::string> text(std::string_view key);
    std::optional<std::uint32_t> u32(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    std::optional<std::vector<std::string>> text_list(std::string_view key);

    // The text of the last failed read.
    const std::string& rejection() const noexcept { return rejection_; }

private:
    // The value under `key`, or nothing with the rejection recorded.
    const nlohmann::json* find(std::string_view key);
    void reject(std::string_view key, const std::string& reason);

    const InvokeCall& call_;
    std::string rejection_;
};

}  // namespace velmorind::commands
