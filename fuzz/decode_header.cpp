// Header decoding on arbitrary bytes: must not crash, and must always give well-formed UTF-8.
// The first byte picks a label length; the label is taken from the bytes after it.
#include <unicode/ustring.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/mime/charsets.hpp"
#include "mail/mime/encoded_words.hpp"

namespace {

void require_utf8(const std::string& s) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), &err);
    if (err == U_INVALID_CHAR_FOUND || err == U_ILLEGAL_ARGUMENT_ERROR) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorind::mail;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    require_utf8(decode_mime_header(input));

    if (size == 0) return 0;
    const std::string_view tail = input.substr(1);
    const std::size_t label_len = std::min<std::size_t>(data[0] % 24, tail.size());
    const std::string_view label = tail.substr(0, label_len);
    const std::string_view bytes = tail.substr(label_len);
    if (const auto text = decode_charset(bytes, label)) require_utf8(*text);
    for (const char* known : {"EUC-KR", "latin1"}) {
        const auto text = decode_charset(bytes, known);
        if (!text) __builtin_trap();  // these labels always give text
        require_utf8(*text);
    }
    return 0;
}
