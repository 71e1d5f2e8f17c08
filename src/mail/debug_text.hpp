#pragma once
// The diagnostic rendering that log records use for a text or a list of texts ({:?}):
// "a \"b\"" and ["a", "b"], control characters (C0, DEL, C1) as \u{..}. The result is always
// UTF-8 (bytes that are not become U+FFFD), since records may travel on as JSON.
#include <string>
#include <string_view>
#include <vector>

namespace velmorind::mail {

std::string debug_quote(std::string_view text);
std::string debug_list(const std::vector<std::string>& items);

}  // namespace velmorind::mail
