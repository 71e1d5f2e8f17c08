#pragma once
// Long arrays of small integers in an answer (an attachment's bytes, written as a JSON array of
// numbers) travel apart as base64 text: the array's place in the text holds {"\u0000": k} and
// the bridge script puts back an array of the same numbers. Parsing such an array as JSON in the
// web process costs seconds for a large attachment and carrying its text across as much again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmorind::shell {

// Arrays shorter than this stay in the text.
inline constexpr std::size_t kMinByteArray = 4096;

struct SplitAnswer {
    std::string skeleton;                          // the text with placeholders
    std::vector<std::vector<std::uint8_t>> blobs;  // the arrays taken out, in order
};

// False (nothing split, `out` untouched) when the text has no long byte array, or when a
// "\u0000" anywhere in it could make a value of the answer look like a placeholder.
bool split_byte_arrays(const std::string& text, SplitAnswer& out);

}  // namespace velmorind::shell
