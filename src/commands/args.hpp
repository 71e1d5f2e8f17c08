#pragma once
// Reading a command's arguments by key. Each read either gives the value or records the
// rejection text ("invalid args `key` for command `name`: reason") and gives nothing; a command
// stops at its first failed read and answers that text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

    // The same reads into a field of a command's argument struct: false (with the rejection
    // recorded) when the value is missing or of the wrong kind. Chained with &&, a struct's
    // `read` stops at its first failed key, in the order it names them.
    bool read(std::string_view key, std::string& out) { return take(text(key), out); }
    bool read(std::string_view key, std::uint32_t& out) { return take(u32(key), out); }
    bool read(std::string_view key, bool& out) { return take(boolean(key), out); }
    bool read(std::string_view key, std::vector<std::string>& out) {
        return take(text_list(key), out);
    }

    // The text of the last failed read.
    const std::string& rejection() const noexcept { return rejection_; }

private:
    template <class T>
    static bool take(std::optional<T> value, T& out) {
        if (!value) return false;
        out = std::move(*value);
        return true;
    }
    // The value under `key`, or nothing with the rejection recorded.
    const nlohmann::json* find(std::string_view key);
    void reject(std::string_view key, const std::string& reason);

    const InvokeCall& call_;
    std::string rejection_;
};

}  // namespace velmorind::commands
