/*
 * Renders a MailError for logs: the top message, then its causes on indented lines.
 */
#include "mail/error.hpp"

namespace velmorind::mail {

std::string MailError::long_form() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    // Two causes give "0: a" and "1: b"; a single cause gets no number.
    const bool numbered = causes_.size() > 1;
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += "\n    ";
        if (numbered) out += std::to_string(i) + ": ";
        out += causes_[i];
    }
    return out;
}

}  // namespace velmorind::mail
