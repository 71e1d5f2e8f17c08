#pragma once
// Bytes in a labelled charset as text (decode_charset), and the decoders behind it, for all mail
// code that needs the same byte-to-text rules (an encoded word, a body part in EUC-KR, a file
// name that is not UTF-8). The decoders append to `out` and accept any bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorind::mail {

// The text of `bytes` in the charset `label` names (compared after full Unicode upper-casing;
// nothing trimmed): UTF-8 strictly, nothing when the bytes are not UTF-8; EUC-KR (code page
// 949) after byte-order-mark sniffing; ISO-8859-1 byte for byte; the other labels of the WHATWG
// Encoding Standard by their decoders, and the names Python's codecs accept for those same
// encodings ("eucgb2312_cn" is GB2312) likewise; any other label as UTF-8 with U+FFFD
// replacements.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label);

namespace charset {

// As decode_charset, appended to `out`; false when a UTF-8 label meets bytes that are not
// UTF-8 (`out` may then hold part of the text).
bool append_labelled(std::string_view bytes, std::string_view label, std::string& out);
// Whether a label reads as UTF-8; whether its decoder keeps state across bytes (ISO-2022-JP),
// so that its words are decoded one by one, never joined.
bool is_utf8_label(std::string_view label);
// Whether a label reads as UTF-16 (either byte order).
bool is_utf16_label(std::string_view label);
bool is_stateful_label(std::string_view label);

// Full Unicode case mapping (root locale) of a UTF-8 text: "ß" upper-cases to "SS", the
// dotless "ı" to "I".
std::string full_upper(std::string_view text);
std::string full_lower(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points past
// U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

// UTF-8 with each ill-formed sequence (its maximal subpart) replaced by one U+FFFD, as
// browsers and the WHATWG Encoding Standard do.
void append_utf8_lossy(std::string_view bytes, std::string& out);
std::string utf8_lossy(std::string_view bytes);
// True for the charset labels decode_charset knows (those of the WHATWG Encoding Standard,
// with every spelling of UTF-8, EUC-KR and ISO-8859-1 read as this system reads those three,
// and Python's names for the same encodings);
// every other label it reads as UTF-8 with replacements.
bool is_known_label(std::string_view label);

// EUC-KR as the WHATWG Encoding Standard decodes it (code page 949 extension included),
// malformed pairs as U+FFFD. No byte-order-mark sniffing.
void append_euc_kr(std::string_view bytes, std::string& out);

// UTF-16 (WHATWG decoder): unpaired surrogates and an odd last byte become U+FFFD.
void append_utf16(std::string_view bytes, bool big_endian, std::string& out);

// One code point (up to U+10FFFF) in UTF-8.
void append_code_point(std::uint32_t cp, std::string& out);

// ISO-8859-1: byte n is U+00nn (0x80-0x9F stay C1 controls).
void append_latin1(std::string_view bytes, std::string& out);

// Lone bytes a WHATWG decoder reads where ICU's table has nothing.
enum class LoneByte { none, c1_controls /* 0x80-0x9F: C1 controls */, euro_80 /* 0x80: U+20AC */ };

// The bytes in the encoding ICU (or, failing that, glibc iconv) knows by `name`; what does not
// map becomes U+FFFD (or what `lone` says). False, with nothing appended, when neither library
// knows the name.
bool append_converted(std::string_view bytes, const char* name, LoneByte lone, std::string& out);

}  // namespace charset
}  // namespace velmorind::mail
