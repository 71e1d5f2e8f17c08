#pragma once
// Header values with RFC 2047 encoded words (a subject, the name of an envelope address).
#include <string>
#include <string_view>

namespace velmorind::mail {

// The display text of one raw header value: its encoded words decoded (UTF-8, EUC-KR, Latin-1
// and the other charsets decode_charset knows), the rest read as UTF-8. Never fails: a header
// that cannot be decoded is shown as it came.
std::string decode_mime_header(std::string_view raw);

}  // namespace velmorind::mail
