#include "shell/byte_arrays.hpp"

namespace velmorind::shell {
namespace {

// Reads "[d,d,...]" at `at` (the '['), each d a JSON integer 0..255; returns the end or npos.
std::size_t read_byte_array(const std::string& text, std::size_t at, std::vector<std::uint8_t>& bytes) {
    const std::size_t n = text.size();
    std::size_t j = at + 1;
    for (;;) {
        unsigned v = 0;
        std::size_t digits = 0;
        // At most four digits are read so that a fifth digit is never consumed; four digits fail
        // the check below, as do "07" and 256. Blanks are not skipped, so "[1, 2]" is not an array
        // here.
        while (j < n && digits < 4 && text[j] >= '0' && text[j] <= '9') {
            v = v * 10 + static_cast<unsigned>(text[j] - '0');
            ++j;
            ++digits;
        }
        if (digits == 0 || digits > 3 || v > 255 || (digits > 1 && text[j - digits] == '0')) return std::string::npos;
        bytes.push_back(static_cast<std::uint8_t>(v));
        if (j < n && text[j] == ',') {
            ++j;
        } else if (j < n && text[j] == ']') {
            return j + 1;
        } else {
            return std::string::npos;
        }
    }
}

}  // namespace

bool split_byte_arrays(const std::string& text, SplitAnswer& out) {
    // An array of k bytes takes at least 2k+1 characters, so shorter text cannot hold one of
    // kMinByteArray.
    if (text.size() < 2 * kMinByteArray || text.find("\\u0000") != std::string::npos) return false;
    std::size_t copied = 0;
    bool in_string = false;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '[') continue;
        bytes.clear();
        // Each element needs at least two characters, so this bounds the element count.
        bytes.reserve((text.size() - i) / 2);
        const std::size_t end = read_byte_array(text, i, bytes);
        // A rejected '[' is skipped alone, so in "[[1,2]]" the inner array is still examined on
        // the next character.
        if (end == std::string::npos || bytes.size() < kMinByteArray) continue;
        out.skeleton.append(text, copied, i - copied);
        out.skeleton += "{\"\\u0000\":" + std::to_string(out.blobs.size()) + "}";
        out.blobs.push_back(std::move(bytes));
        bytes = {};
        copied = end;
        // The loop's increment then lands on the character just after the array.
        i = end - 1;
    }
    if (out.blobs.empty()) return false;
    out.skeleton.append(text, copied, std::string::npos);
    return true;
}

}  // namespace velmorind::shell
