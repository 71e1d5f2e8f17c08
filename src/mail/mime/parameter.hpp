#pragma once
// A parameter of a MIME header field (Content-Type, Content-Disposition) read from the field's
// raw bytes, and the text of an attachment's name as senders write it in practice.
#include <optional>
#include <string>
#include <string_view>

namespace velmorind::mail {

// The value of the plain parameter `name` (ASCII letter case ignored; "name*" and its RFC 2231
// pieces are other parameters) in a raw field value: unfolded, a quoted string unquoted.
// Nothing when the field has no such parameter.
std::optional<std::string> raw_parameter(std::string_view field_value, std::string_view name);

// A file name given as raw bytes or encoded words: encoded words decoded (a run of them joined,
// so a name split over several words comes out whole); other 8-bit bytes read as UTF-8 when
// they are UTF-8, else as EUC-KR (code page 949) when every pair is one, else as UTF-8 with
// U+FFFD for what is ill-formed.
std::string file_name_text(std::string_view raw);

// Whether `file_name_text` reads `raw` otherwise than a plain ASCII name.
bool needs_name_decoding(std::string_view raw);

}  // namespace velmorind::mail
