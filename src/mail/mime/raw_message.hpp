#pragma once
// A fetched message's bytes as mailers get them wrong, made what the MIME parser reads as
// they meant: where each header block ends and the closing boundary's missing line break.
#include <cstddef>
#include <string_view>
#include <vector>

namespace velmorind::mail {

// One change to the message's bytes: the `drop` bytes at `at` are left out and `insert` goes
// in their place.
struct ByteEdit {
    std::size_t at = 0;
    std::size_t drop = 0;
    std::string_view insert;
};

// How to hand a message to the parser: its bytes with `edits` (in order, none overlapping)
// applied. Each header block (the message's, and each part's after a boundary line of a
// multipart declared above it) ends where its body starts:
// - a line of blanks only is a fold, left out, when the line after it continues a field,
//   starts a new one or is the empty separator; otherwise it was meant as the separator and
//   becomes an empty line;
// - an empty line goes before the first line that is neither a header field nor its
//   continuation (a part's boundary line ends its empty header as it stands).
// White space before the message's first header is dropped. A message whose last line is a
// boundary line with no line break after it gets one, so the last part does not keep the CR
// that ends its own last line. The message itself is not copied: it may be large.
struct MessageRepair {
    std::vector<ByteEdit> edits;
    // The size of the message with the edits applied.
    std::size_t size_after(std::size_t original) const;
};
MessageRepair repair_for(std::string_view message);

}  // namespace velmorind::mail
