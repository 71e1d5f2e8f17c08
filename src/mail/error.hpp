#pragma once
// The error value of the mail layer: a fixed (Korean) top message, optionally over the
// failure of a library. The page only ever sees the top message; logs print the long form.
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mail/result.hpp"

namespace velmorind::mail {

namespace texts {
// What an operation answers while the account has no session, from the mail layer and from
// the commands that find the client's slot empty alike.
inline constexpr const char* kNotConnected = "연결되지 않음";
}  // namespace texts

class MailError {
public:
    // A message of its own, without a cause.
    static MailError message(std::string text) { return MailError(std::move(text), {}); }
    // A context over a library failure. `causes` is the chain, outermost first, each entry
    // being that library's own error text.
    static MailError context(std::string text, std::vector<std::string> causes) {
        return MailError(std::move(text), std::move(causes));
    }
    static MailError context(std::string text, std::string cause) {
        return MailError(std::move(text), std::vector<std::string>{std::move(cause)});
    }

    // Display text: the top message alone.
    const std::string& display() const noexcept { return message_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    // Top message, then a blank line, "Caused by:" and the causes (numbered from 0 when
    // there is more than one), each indented by four blanks.
    std::string long_form() const;

    bool operator==(const MailError&) const = default;

private:
    MailError(std::string text, std::vector<std::string> causes)
        : message_(std::move(text)), causes_(std::move(causes)) {}
    std::string message_;
    std::vector<std::string> causes_;
};

// A value or a MailError.
template <class T>
using Result = BasicResult<T, MailError>;

}  // namespace velmorind::mail
