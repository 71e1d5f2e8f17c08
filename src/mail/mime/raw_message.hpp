#pragma once
// A fetched message's bytes as mailers get them wrong, made what the MIME parser reads as
// they meant: the header block's end and the closing boundary's missing line break.
#include <cstddef>
#include <string_view>

namespace velmorind::mail {

// How to hand a message to the parser: its bytes from `start` up to `separator_at`, then
// `separator` (an empty line), then its bytes from `resume_at` on, then `tail`. The header
// block ends where the body starts: a separator line of blanks only becomes empty, and an empty
// line goes before the first line that is neither a header field nor its continuation; white
// space before the first header is dropped. A message whose last line is a boundary line with
// no line break after it gets one, so the last part does not keep the CR that ends its own last
// line. The message itself is not copied: it may be large.
struct MessageRepair {
    std::size_t start = 0;
    std::size_t separator_at = 0;  // the message's size when nothing goes in
    std::string_view separator;
    std::size_t resume_at = 0;
    std::string_view tail;
};
MessageRepair repair_for(std::string_view message);

}  // namespace velmorind::mail
