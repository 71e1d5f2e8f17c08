// Header decoding: RFC 2047 words, the charset labels, EUC-KR as browsers decode it.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mail/mime/charsets.hpp"
#include "mail/mime/encoded_words.hpp"

using namespace std::string_literals;
using velmorind::mail::decode_charset;
using velmorind::mail::decode_mime_header;

namespace {

// Expected strings splice this macro between literals, so each REP in an expectation stands for
// exactly one U+FFFD in the decoder's output.
#define REP "\xEF\xBF\xBD"  // U+FFFD in UTF-8

// Well-formedness by ICU, independent of the decoder's own check.
bool valid_utf8(const std::string& s) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    // A preflight with a null buffer and zero capacity reports U_BUFFER_OVERFLOW_ERROR for any
    // non-empty well-formed input, so success cannot be tested with U_SUCCESS; only the two codes
    // that signal bad input count as malformed.
    u_strFromUTF8(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), &err);
    return err != U_INVALID_CHAR_FOUND && err != U_ILLEGAL_ARGUMENT_ERROR;
}

std::vector<char32_t> code_points(const std::string& s) {
    // The walk goes through UTF-16 and steps one code point at a time with moveIndex32, so a
    // supplementary character counts once even though it takes two UTF-16 units.
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    std::vector<char32_t> out;
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(u.char32At(i));
    return out;
}

// Text of `bytes` as glibc iconv converts it, or nothing when it refuses.
std::optional<std::string> iconv_to_utf8(const std::string& bytes, const char* from) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Four output bytes per input byte is more room than any conversion used here needs; the extra
    // 8 keeps the buffer non-empty for empty input.
    std::string out(bytes.size() * 4 + 8, '\0');
    // iconv takes a non-const input pointer but only reads through it; it advances in_p and
    // in_left as it consumes bytes.
    char* in_p = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* out_p = out.data();
    std::size_t out_left = out.size();
    const std::size_t r = iconv(cd, &in_p, &in_left, &out_p, &out_left);
    iconv_close(cd);
    // iconv returns (size_t)-1 on an invalid or incomplete sequence; the in_left check also
    // rejects a stop that leaves input unread, so partial text is never returned.
    if (r == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
    // Keeps only the bytes iconv wrote: out_left is the space still unused at the end of the
    // buffer.
    out.resize(out.size() - out_left);
    return out;
}

// One header case: what labels the failure trace, raw is the input as given, expected is the full
// UTF-8 result.
struct HeaderCase {
    const char* what;
    std::string raw;
    std::string expected;
};

// EXPECT rather than ASSERT lets every case run after one fails, and the trace names which case
// failed.
void expect_all(const std::vector<HeaderCase>& cases) {
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_mime_header(c.raw), c.expected) << "raw: " << c.raw;
    }
}

// Note how a word with an unknown encoding letter vanishes while the spaces on both sides stay,
// giving "pre  post", whereas a missing end or a byte outside the base64 alphabet leaves the whole
// input unchanged.
TEST(DecodeMimeHeader, EdgeCases) {
    expect_all({
        {"no encoded word", "Weekly report, 3 items", "Weekly report, 3 items"},
        {"not UTF-8", "caf\xE9 \xFF!"s, "caf" REP " " REP "!"},
        {"B word", "=?UTF-8?B?7JWI64WV?=", "안녕"},
        {"lower-case label and letter", "=?utf-8?b?7JWI64WV?=", "안녕"},
        {"text around a word", "[x] =?UTF-8?B?7JWI64WV?= (y)", "[x] 안녕 (y)"},
        {"EUC-KR B", "=?EUC-KR?B?vsiz5w==?=", "안녕"},
        {"ks_c_5601-1987", "=?ks_c_5601-1987?B?vsiz5w==?=", "안녕"},
        {"Q UTF-8", "=?UTF-8?Q?=EC=95=88?=", "안"},
        {"Q EUC-KR", "=?EUC-KR?Q?=BE=C8=B3=E7?=", "안녕"},
        {"Q text starting with =", "=?UTF-8?Q?=3D?=", "="},
        {"Q underscore and escape", "=?UTF-8?Q?a_b=3Dc?=", "a b=c"},
        {"Q = before non-hex", "=?UTF-8?Q?a=ZZ?=", "a=ZZ"},
        {"Q = near the end", "=?UTF-8?Q?ab=4?=", "ab=4"},
        {"Latin-1", "=?ISO-8859-1?Q?caf=E9?=", "café"},
        {"windows-1252", "=?windows-1252?Q?caf=E9?=", "café"},
        {"unknown encoding letter", "pre =?UTF-8?X?abc?= post", "pre  post"},
        {"four pieces", "=?UTF-8?Q?a?b?=", ""},
        {"no end", "pre =?UTF-8?B?7JWI", "pre =?UTF-8?B?7JWI"},
        {"outside the alphabet", "=?UTF-8?B?7JW*?=", "=?UTF-8?B?7JW*?="},
        {"UTF-8 label, bytes not UTF-8", "=?UTF-8?Q?a=FF?=", "a" REP},
        {"short last group of two", "=?UTF-8?B?QQ?=", "A"},
        {"short last group of three", "=?UTF-8?B?QUI?=", "AB"},
    });
}

// Two kinds of failure behave differently here: a word whose encoded text cannot be decoded makes
// the decoder return the whole input, read as lossy UTF-8, with even good words left encoded;
// bytes that decode but are ill-formed in their charset only put U+FFFD into that word. "label not
// trimmed" shows "EUC-KR " as an unknown label, so BE and C8 each become one replacement.
TEST(DecodeMimeHeader, OddCorners) {
    expect_all({
        {"failure drops earlier words too", "=?UTF-8?B?7JWI?= =?UTF-8?B?7JW*?=",
         "=?UTF-8?B?7JWI?= =?UTF-8?B?7JW*?="},
        {"failure gives the input read as UTF-8", "\xFF =?UTF-8?B?7JW*?="s,
         REP " =?UTF-8?B?7JW*?="},
        {"several = at the start", "=?UTF-8?Q?=3D=3D?=", "=="},
        {"= right before the word", "==?UTF-8?Q?a?=", "=a"},
        {"one question mark: first ?= ends it", "=?abc?= tail", " tail"},
        {"letter x", "=?UTF-8?x?abc?=", ""},
        {"two letters", "=?UTF-8?BB?abc?=", ""},
        {"empty letter", "=?UTF-8??abc?=", ""},
        {"letter that upper-cases to two", "=?UTF-8?ß?abc?=", ""},
        {"empty encoded text", "=?UTF-8?B?" "?=", ""},
        {"Q: = and half a character", "=?UTF-8?Q?=안?=", "=?UTF-8?Q?=안?="},
        {"Q: = and hex then a lead byte", "=?UTF-8?Q?=aé?=", "=?UTF-8?Q?=aé?="},
        {"Q: = and a whole two-byte character", "=?UTF-8?Q?x=é?=", "x=é"},
        {"Q: = at the very end", "=?UTF-8?Q?a=?=", "a="},
        {"Q: lower-case hex", "=?ISO-8859-1?Q?=e9?=", "é"},
        {"B: folded inside the word", "=?UTF-8?B?7JWI\r\n 64WV?=", "안녕"},
        {"B: a tab is not skipped", "=?UTF-8?B?7JWI\t64WV?=", "=?UTF-8?B?7JWI\t64WV?="},
        {"B: = anywhere is skipped", "=?UTF-8?B?Q=U=I?=", "AB"},
        {"unknown label, lossy", "=?x-unknown?Q?a=FFb?=", "a" REP "b"},
        {"empty label", "=??Q?abc?=", "abc"},
        {"label upper-cased by full mapping", "=?latın1?Q?caf=E9?=", "café"},
        {"label not trimmed", "=?EUC-KR ?Q?=BE=C8?=", REP REP},
        {"UTF8 label, bytes not UTF-8", "=?UTF8?Q?=C3?=", REP},
        {"bad bytes in one word, the others kept", "Re: =?UTF-8?B?7JWI64WV?= - =?UTF-8?Q?a=FFb?=",
         "Re: 안녕 - a" REP "b"},
        {"last word cut mid-character", "=?UTF-8?B?7JWI?=\r\n =?UTF-8?B?64WV7J?=", "안녕" REP},
        {"cut word between good ones", "=?UTF-8?B?7JWI?= x =?UTF-8?B?7J?= y =?UTF-8?B?64WV?=",
         "안 x " REP " y 녕"},
    });
}

// White space between two words that both decode is dropped; every other text stays.
TEST(DecodeMimeHeader, WhiteSpaceBetweenWords) {
    // A word dropped for a bad letter or four pieces does not count as decoded, so the white space
    // on each side of it stays: "안  녕" keeps two spaces.
    expect_all({
        {"space", "=?UTF-8?B?7JWI?= =?UTF-8?B?64WV?=", "안녕"},
        {"folded line", "=?UTF-8?B?7JWI?=\r\n =?UTF-8?B?64WV?=", "안녕"},
        {"tab", "=?UTF-8?B?7JWI?=\t=?UTF-8?B?64WV?=", "안녕"},
        {"nothing between", "=?UTF-8?Q?a?==?UTF-8?Q?b?=", "ab"},
        {"three words", "=?UTF-8?Q?a?= =?UTF-8?Q?b?=  =?UTF-8?Q?c?=", "abc"},
        {"EUC-KR split per character", "=?EUC-KR?B?vsg=?= =?EUC-KR?B?s+c=?=", "안녕"},
        {"unknown labels still decode", "=?x?Q?a?= =?y?Q?b?=", "ab"},
        {"encoded space stays", "=?UTF-8?Q?a_?= =?UTF-8?Q?b?=", "a b"},
        {"text between stays", "=?UTF-8?B?7JWI?= x =?UTF-8?B?64WV?=", "안 x 녕"},
        {"plain text around stays", "a =?UTF-8?Q?b?= c", "a b c"},
        {"trailing space stays", "=?UTF-8?Q?a?= ", "a "},
        {"dropped word between", "=?UTF-8?B?7JWI?= =?UTF-8?X?abc?= =?UTF-8?B?64WV?=", "안  녕"},
        {"four-piece word between", "=?UTF-8?B?7JWI?= =?UTF-8?Q?a?b?= =?UTF-8?B?64WV?=",
         "안  녕"},
        {"dropped word first", "=?UTF-8?X?abc?= =?UTF-8?Q?b?=", " b"},
    });
}

// expected is optional because a label meaning UTF-8 strictly yields nothing on ill-formed bytes,
// while other labels, including unknown ones, still return lossy text.
TEST(DecodeCharset, Labels) {
    struct Case {
        const char* label;
        std::string bytes;
        std::optional<std::string> expected;
    };
    // The "euc-kr" case shows a leading UTF-8 byte-order mark being taken off before decoding;
    // labels are compared with case folding, but a trailing space or full-width letters make a
    // different, unknown label.
    const std::vector<Case> cases = {
        {"latin1", "\x80\x9F\xE9"s, "\xC2\x80\xC2\x9F\xC3\xA9"s},
        {"ISO-8859-1", "\xFF"s, "ÿ"},
        {"euc-kr", "\xEF\xBB\xBF\x41"s, "A"},
        {"EUCKR", "\xB0\xA1"s, "가"},
        {"KS_C_5601-1987", "\xB0\xA1"s, "가"},
        {"UTF-8", "a\0b \xF0\x9F\x98\x80"s, "a\0b \xF0\x9F\x98\x80"s},
        {"utf8", "\xED\xA0\x80"s, std::nullopt},    // a surrogate
        {"UTF-8", "\xC0\x80"s, std::nullopt},        // overlong
        {"UTF-8", "\xF4\x90\x80\x80"s, std::nullopt},  // past U+10FFFF
        {"UTF-8", "\xE4\xB8"s, std::nullopt},        // cut short
        {"UTF-8 ", "\xE4\xB8"s, REP},                   // not trimmed: another label
        {"", "\xFF"s, REP},
        {"windows-1252", "\x80"s, "€"},
        {"latın1", "\xE9"s, "é"},  // dotless i upper-cases to I
        {"ｌａｔｉｎ１", "\xE9"s, REP},  // full-width letters stay full-width
    };
    // Each label gets its own trace so a failing case can be told apart from others with the same
    // bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode_charset(c.bytes, c.label), c.expected);
    }
}

// Every label of the WHATWG Encoding Standard decodes with its encoding's decoder; a label
// nobody knows still reads as UTF-8 with replacements.
TEST(DecodeCharset, WhatwgLabels) {
    // expected is a plain string here: every label in this list, known or not, decodes to some
    // text rather than to nothing.
    struct Case {
        const char* label;
        std::string bytes;
        std::string expected;
    };
    // Among these, "iso-2022-kr" turns a whole non-empty input into a single U+FFFD, "hz-gb-2312"
    // is checked only on empty input, and x-user-defined maps high bytes into the private-use
    // area, for example 0x80 to U+F780.
    const std::vector<Case> cases = {
        {"windows-1252", "caf\xE9 \x80"s, "café €"},
        {"Windows-1252", "\x81\x9D"s, "\xC2\x81\xC2\x9D"s},  // unmapped 0x80-0x9F: C1 controls
        {"cp1252", "\x93x\x94"s, "“x”"},
        {"iso-8859-2", "Za\xBF\xF3\xB3\xE6"s, "Zażółć"},
        {"latin2", "\xB1"s, "ą"},
        {"ISO-8859-15", "\xA4"s, "€"},
        {"iso-8859-16", "\xA1"s, "Ą"},  // not in ICU's data: glibc iconv
        {"iso-8859-9", "\xFD"s, "ı"},   // windows-1254 in WHATWG
        {"windows-1251", "\xCF\xF0\xE8"s, "При"},
        {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4"s, "Привет"},
        {"koi8-u", "\xA4"s, "є"},
        {"ibm866", "\x8F"s, "П"},
        {"macintosh", "\x8E"s, "é"},
        {"GB2312", "\xC4\xE3\xBA\xC3"s, "你好"},
        {"gbk", "\xC4\xE3\x80"s, "你€"},
        {"gb18030", "\x81\x30\x81\x30"s, "\xC2\x80"s},
        {"big5", "\xA4\xA4\xA4\xE5"s, "中文"},
        {"shift_jis", "\x82\xB1\x82\xF1"s, "こん"},
        {"EUC-JP", "\xA4\xB3\xA4\xF3"s, "こん"},
        {"iso-2022-jp", "\x1B$B$3$s$K$A$O\x1B(B!"s, "こんにちは!"},
        {"UTF-7", "+xUixVQ-"s, "안녕"},
        {"cp949", "\xB0\xA1\x81\x41"s, "가\xEA\xB0\x82"},
        {"x-windows-949", "\xB0\xA1"s, "가"},
        {"windows-949", "\xB0\xA1"s, "가"},
        {"korean", "\xB0\xA1"s, "가"},
        {"utf-16be", "\x00\x41\xC5\x48"s, "A안"},
        {"utf-16", "\x41\x00"s, "A"},
        {"x-user-defined", "a\x80"s, "a\xEF\x9E\x80"s},  // U+F780
        {"iso-2022-kr", "abc"s, REP},
        {"hz-gb-2312", ""s, ""},
        {"us-ascii", "\xEC\x95\x88 caf\xE9"s, "안 caf" REP},  // mislabelled UTF-8 reads as UTF-8
        {"x-unknown", "\xE9"s, REP},
    };
    // Same loop shape as Labels, comparing the returned value directly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode_charset(c.bytes, c.label), c.expected);
    }
}

// Labels outside WHATWG's list that Python's codecs accept for the same encodings, as Python
// compares them (letter case, and runs of punctuation inside the name as "_"); Python's
// refused codecs and anything it would trim stay unknown.
TEST(DecodeCharset, PythonsNames) {
    struct Case {
        const char* label;
        std::string bytes;
        std::optional<std::string> expected;
    };
    // The last two labels differ from a known one only by a leading underscore or a trailing
    // space, so they are unknown and C4 E3 reads as lossy UTF-8, one U+FFFD per byte.
    const std::vector<Case> cases = {
        {"eucgb2312_cn", "\xC4\xE3\xBA\xC3"s, "你好"},
        {"EUC-CN", "\xC4\xE3\xBA\xC3"s, "你好"},
        {"gb2312_1980", "\xC4\xE3"s, "你"},
        {"ks_c_5601_1987", "\xB0\xA1"s, "가"},
        {"uhc", "\x81\x41"s, "\xEA\xB0\x82"},
        {"ks_x-1001", "\xB0\xA1"s, "가"},
        {"sjis", "\x82\xB1"s, "こ"},
        {"ujis", "\xA4\xB3"s, "こ"},
        {"big5_tw", "\xA4\xA4"s, "中"},
        {"iso8859_2", "\xB1"s, "ą"},
        {"iso_8859_9", "\xFD"s, "ı"},
        {"windows_1251", "\xCF"s, "П"},
        {"macroman", "\x8E"s, "é"},
        {"latin", "\x80\xE9"s, "\xC2\x80\xC3\xA9"s},  // ISO-8859-1 byte for byte
        {"U8", "\xE4\xB8"s, std::nullopt},              // UTF-8 strictly
        {"utf_16_le", "\x41\x00"s, "A"},
        {"ansi_x3.4_1968", "caf\xE9"s, "caf" REP},
        {"hz", "~{"s, "~{"},                            // refused codec: unknown, read as UTF-8
        {"_eucgb2312_cn", "\xC4\xE3"s, REP REP},          // not trimmed
        {"eucgb2312_cn ", "\xC4\xE3"s, REP REP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode_charset(c.bytes, c.label), c.expected);
    }
    // The same Python-only label works inside an encoded word with a lower-case q, and the plain
    // text after the word stays as written.
    EXPECT_EQ(decode_mime_header("=?eucgb2312_cn?q?=C4=E3=BA=C3?= list"), "你好 list");
}

// One charset reads the same under each of its names: every spelling of ISO-8859-1 byte for
// byte (0x80-0x9F as C1 controls, not windows-1252), every spelling of UTF-8 strictly, with or
// without an RFC 2231 language.
TEST(DecodeCharset, EverySpellingReadsTheSame) {
    // Each group states a canonical name, its other spellings and byte samples; spellings carrying
    // a "*" suffix check that an RFC 2231 language part is ignored.
    struct Group {
        const char* canonical;
        std::vector<const char*> spellings;
        std::vector<std::string> samples;
    };
    // The UTF-8 samples include invalid and cut-short bytes on purpose, so every spelling must
    // also give the same empty result that strict UTF-8 gives.
    const std::vector<Group> groups = {
        {"ISO-8859-1",
         {"latin1", "LATIN1", "l1", "L1", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987",
          "iso-ir-100", "cp819", "ibm819", "csisolatin1", "iso-8859-1*fr", "latın1"},
         {"\x80\x9F\xE9"s}},
        {"UTF-8",
         {"utf8", "UTF8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8",
          "UTF-8*en"},
         {"\xFF"s, "\xEC\x95\x88"s, "\xE4\xB8"s}},
        {"EUC-KR",
         {"euckr", "EUCKR", "cseuckr", "ks_c_5601-1987", "ks_c_5601-1989", "korean", "cp949",
          "windows-949", "x-windows-949", "csksc56011987", "euc-kr*ko"},
         {"\xB0\xA1\x81\x41"s, "\xEF\xBB\xBF\x41"s}},
    };
    for (const Group& g : groups) {
        for (const std::string& bytes : g.samples) {
            // Taken from the canonical name rather than written out, so the test checks agreement
            // between names, not the decoding itself.
            const auto expected = decode_charset(bytes, g.canonical);
            for (const char* spelling : g.spellings) {
                SCOPED_TRACE(spelling);
                EXPECT_EQ(decode_charset(bytes, spelling), expected);
                // Each spelling must also be recognised as a known label, so falling back to the
                // unknown-label path cannot pass by accident.
                EXPECT_TRUE(velmorind::mail::charset::is_known_label(spelling));
            }
        }
    }
    // Pins the Latin-1 reading down: 0x80 under "l1" stays the C1 control U+0080, while under
    // windows-1252 it is the euro sign.
    EXPECT_EQ(decode_charset("\x80"s, "l1"), "\xC2\x80"s);
    EXPECT_EQ(decode_charset("\x80"s, "windows-1252"), "€");  // a charset of its own
}

// Words are decoded from the raw bytes; only the text outside them is read as UTF-8.
TEST(DecodeMimeHeader, WordsFromRawBytes) {
    // A raw 8-bit byte inside a Q word is decoded with the word's own charset, so 0xE9 under
    // ISO-8859-1 is é, while the same byte in a UTF-8 word is ill-formed and becomes U+FFFD.
    expect_all({
        {"8-bit byte in a Latin-1 word", "=?ISO-8859-1?Q?caf\xE9?="s, "café"},
        {"8-bit bytes in a windows-1252 word", "=?windows-1252?Q?\x93x\x94?="s, "“x”"},
        {"8-bit bytes in an EUC-KR word", "=?EUC-KR?Q?\xBE\xC8?="s, "안"},
        {"a stray byte in a UTF-8 word", "=?UTF-8?Q?caf\xE9?="s, "caf" REP},
        {"text outside stays lossy", "\xFF =?ISO-8859-1?Q?=E9?="s, REP " é"},
        {"ISO-2022-JP", "=?ISO-2022-JP?B?GyRCJDMkcyRLJEEkTxsoQg==?=", "こんにちは"},
        {"KOI8-R", "Re: =?koi8-r?B?8NLJ18XU?=", "Re: Привет"},
        {"ISO-8859-2", "=?iso-8859-2?B?WmG/87Pm?=", "Zażółć"},
        {"GB2312 Q", "=?gb2312?Q?=C4=E3=BA=C3?=", "你好"},
        {"Big5", "=?big5?Q?=A4=A4=A4=E5?=", "中文"},
        {"UTF-7", "=?utf-7?Q?+xUixVQ-?=", "안녕"},
        {"cp949", "=?cp949?Q?=B0=A1?=", "가"},
        {"x-windows-949", "=?x-windows-949?B?sKE=?=", "가"},
        {"RFC 2231 language", "=?ISO-8859-1*fr?Q?caf=E9?=", "café"},
    });
}

// Words with the same label separated only by white space are decoded as one byte string.
TEST(DecodeMimeHeader, AdjacentWordsJoined) {
    // Matching labels (compared without case) have their bytes joined before decoding, so a
    // character split across words comes out whole; a different label or text between breaks the
    // run, and "=EC" then decodes alone to one U+FFFD while "=95=88" gives two lone continuation
    // bytes, two U+FFFD.
    expect_all({
        {"UTF-8 split across B words", "=?UTF-8?B?7A==?= =?UTF-8?B?lYg=?=", "안"},
        {"UTF-8 split across Q words", "=?UTF-8?Q?=EC=95?=\r\n =?UTF-8?Q?=88?=", "안"},
        {"labels differ in case only", "=?utf-8?Q?=EC?= =?UTF-8?Q?=95=88?=", "안"},
        {"EUC-KR split inside a pair", "=?EUC-KR?Q?=BE?= =?EUC-KR?Q?=C8?=", "안"},
        {"ISO-2022-JP word by word", "=?ISO-2022-JP?B?GyRCJDMkcxsoQg==?= =?ISO-2022-JP?B?GyRCJEskQSRPGyhC?=",
         "こんにちは"},
        {"then another label", "=?UTF-8?B?7A==?= =?UTF-8?B?lYg=?= =?ISO-8859-1?Q?=E9?=", "안é"},
        {"other label between", "=?UTF-8?Q?=EC?= =?ISO-8859-1?Q?a?= =?UTF-8?Q?=95=88?=",
         REP "a" REP REP},
        {"text between", "=?UTF-8?Q?=EC?= x =?UTF-8?Q?=95=88?=", REP " x " REP REP},
    });
}

// Ill-formed UTF-8 becomes one U+FFFD per maximal subpart, in the raw header and under an
// unknown label alike.
TEST(DecodeCharset, LossyUtf8MaximalSubparts) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // Trace of the first case: 'a'; F1 80 80 is a cut four-byte sequence, one U+FFFD; E1 80 a cut
    // three-byte one, one more; C2 before 'b' another; 'b'; lone 80 one; 'c'; 80 and BF one each;
    // 'd'. ED A0 80 gives three because A0 cannot follow ED, so each byte stands alone; a UTF-8
    // byte-order mark is kept under an unknown label.
    const std::vector<Case> cases = {
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"s, "a" REP REP REP "b" REP "c" REP REP "d"},
        {"\xED\xA0\x80"s, REP REP REP},
        {"\xC0\x80"s, REP REP},
        {"\xE0\x80\x80"s, REP REP REP},
        {"\xF4\x90\x80\x80"s, REP REP REP REP},
        {"\xF5\x80"s, REP REP},
        {"x\xE4\xB8"s, "x" REP},
        {"\xF0\x9F\x98"s " ", REP " "},
        {"\xEF\xBB\xBF"s, "\xEF\xBB\xBF"s},
    };
    for (const Case& c : cases) {
        // Both paths must agree: an unknown label and plain header text use the same lossy repair.
        EXPECT_EQ(decode_charset(c.bytes, "x-unknown"), c.expected);
        EXPECT_EQ(decode_mime_header(c.bytes), c.expected);
    }
}

TEST(DecodeCharset, EucKr) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string expected;
    };
    // Under this label a leading byte-order mark switches to UTF-8 or UTF-16, and only the first
    // mark is removed. An invalid pair takes its trail byte with it unless the trail is ASCII: C9
    // B0 A1 gives U+FFFD for C9 B0, then A1 alone at the end gives a second one.
    const std::vector<Case> cases = {
        {"extension", "\x81\x41"s, "\xEA\xB0\x82"},  // U+AC02
        {"last extension syllable", "\xC6\x52"s, "힣"},
        {"first KS X 1001 syllable", "\xB0\xA1"s, "가"},
        {"last KS X 1001 syllable", "\xC8\xFE"s, "힝"},
        {"ideographic space", "\xA1\xA1"s, "\xE3\x80\x80"},
        {"euro sign", "\xA2\xE6"s, "€"},
        {"registered sign", "\xA2\xE7"s, "®"},
        {"last hanja", "\xFD\xFE"s, "詰"},
        {"not in the index", "\xA2\xE8"s, REP},
        {"lead C9", "\xC9\xA1"s, REP},
        {"lead FE", "\xFE\xA1"s, REP},
        {"ASCII trail read again", "\xC9\x41"s, REP "A"},
        {"ASCII trail below 0x41", "\x81\x20"s, REP " "},
        {"ASCII trail in the pointer range", "\x81\x5B"s, REP "["},
        {"trail 0x80 eaten", "\x81\x80"s, REP},
        {"trail 0xFF eaten", "\x81\xFF"s, REP},
        {"bad pair eats a lead byte", "\xC9\xB0\xA1"s, REP REP},
        {"lone lead at the end", "A\xB0"s, "A" REP},
        {"lone lead alone", "\xB0"s, REP},
        {"bytes 80 and FF", "\x80" "A\xFF"s, REP "A" REP},
        {"mixed", "Re: \xBE\xC8\xB3\xE7 [1]"s, "Re: 안녕 [1]"},
        {"UTF-8 BOM", "\xEF\xBB\xBF\xEC\x95\x88"s, "안"},
        {"UTF-8 BOM, second BOM kept", "\xEF\xBB\xBF\xEF\xBB\xBF"s, "\xEF\xBB\xBF"},
        {"UTF-8 BOM, malformed", "\xEF\xBB\xBF\xE0\x80"s, REP REP},
        {"UTF-8 BOM, then EUC-KR bytes", "\xEF\xBB\xBF\xB0\xA1"s, REP REP},
        {"UTF-16LE", "\xFF\xFE\x48\xC5"s, "안"},
        {"UTF-16BE", "\xFE\xFF\xC5\x48"s, "안"},
        {"UTF-16 BOM alone", "\xFE\xFF"s, ""},
        {"UTF-16LE pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
        {"UTF-16BE pair", "\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},
        {"lone lead surrogate", "\xFF\xFE\x3D\xD8\x41\x00"s, REP "A"},
        {"lead surrogate twice", "\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE"s, REP "\xF0\x9F\x98\x80"},
        {"lone trail surrogate", "\xFF\xFE\x00\xDE\x41\x00"s, REP "A"},
        {"odd last byte", "\xFF\xFE\x41\x00\x42"s, "A" REP},
        {"lead surrogate and odd byte", "\xFF\xFE\x3D\xD8\x41"s, REP},
        {"lead surrogate at the end", "\xFE\xFF\xD8\x3D"s, REP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_charset(c.bytes, "EUC-KR"), c.expected);
    }
}

// Every pair with a lead byte gives one character or U+FFFD (followed by the trail byte when
// that is ASCII), and the characters are exactly the 17,048 of the WHATWG index.
TEST(DecodeCharset, EucKrEveryPair) {
    // Tries every lead from 0x81 to 0xFE with every trail byte; seen collects the mapped
    // characters so duplicates would show up as a smaller set.
    std::set<char32_t> seen;
    int valid = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x00; trail <= 0xFF; ++trail) {
            const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
            const auto text = decode_charset(pair, "euc-kr");
            ASSERT_TRUE(text.has_value());
            // FE FF is the UTF-16BE byte-order mark, and with nothing after it the text is empty.
            if (lead == 0xFE && trail == 0xFF) {
                EXPECT_EQ(*text, "");  // a UTF-16BE byte-order mark
                continue;
            }
            const std::vector<char32_t> cps = code_points(*text);
            // A pair counts as mapped when it gives exactly one character other than U+FFFD; the
            // checks after this confirm such pairs never use an ASCII-range trail, lead C9 or FE,
            // and never map to ASCII or private use.
            if (cps.size() == 1 && cps[0] != 0xFFFD) {
                ++valid;
                EXPECT_GE(trail, 0x41);
                EXPECT_NE(lead, 0xC9);
                EXPECT_NE(lead, 0xFE);
                EXPECT_GE(cps[0], 0x80u);
                EXPECT_FALSE(cps[0] >= 0xE000 && cps[0] <= 0xF8FF) << "private use";
                seen.insert(cps[0]);
                continue;
            }
            // Any other pair must give exactly one U+FFFD, followed by the trail byte when it is
            // below 0x80, because an ASCII trail is read again as its own character.
            std::string expected = REP;
            if (trail < 0x80) expected.push_back(static_cast<char>(trail));
            ASSERT_EQ(*text, expected) << std::hex << lead << " " << trail;
        }
    }
    EXPECT_EQ(valid, 17048);
    // Equal counts mean no two pairs share a character, so the mapping is one to one.
    EXPECT_EQ(seen.size(), 17048u);
}

// Longer runs agree with glibc's own conversion where that conversion accepts the input:
// EUC-KR (CP949) texts of valid pairs and ASCII, and well-formed UTF-16 in both orders.
TEST(DecodeCharset, AgreesWithIconvOnWellFormedText) {
    // A fixed seed makes every run produce the same texts, so a failure can be reproduced.
    std::mt19937 rng(20240607);
    std::vector<std::string> pairs;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x41; trail <= 0xFE; ++trail) {
            const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
            // Only pairs glibc's CP949 converter accepts are kept, and the assert below ties that
            // set to the decoder's 17,048 mapped pairs.
            if (iconv_to_utf8(pair, "CP949")) pairs.push_back(pair);
        }
    }
    ASSERT_EQ(pairs.size(), 17048u);
    for (int round = 0; round < 300; ++round) {
        std::string euc_kr;
        std::u16string utf16;
        // Lengths run from 0 to 39 units, so empty input is compared as well.
        const int len = static_cast<int>(rng() % 40);
        for (int i = 0; i < len; ++i) {
            if (rng() % 4 == 0) {
                // Printable ASCII from 0x20 to 0x7E, mixed with pairs about one time in four.
                euc_kr.push_back(static_cast<char>(0x20 + rng() % 0x5F));
            } else {
                euc_kr += pairs[rng() % pairs.size()];
            }
            char32_t cp = 0;
            do {
                // About half the draws come from the BMP and half from U+10000..U+10FFFF; the loop
                // redraws zero and the surrogate range, which cannot stand alone as code points.
                cp = rng() % 2 == 0 ? static_cast<char32_t>(rng() % 0x10000)
                                    : static_cast<char32_t>(0x10000 + rng() % 0x100000);
            } while (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF));
            if (cp >= 0x10000) {
                // Standard surrogate split: for U+1F600, (0x1F600 - 0x10000) >> 10 is 0x3D, giving
                // D83D, and the low ten bits 0x200 give DE00.
                utf16.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                utf16.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            } else {
                utf16.push_back(static_cast<char16_t>(cp));
            }
        }
        if (euc_kr.starts_with("\xFE\xFF")) euc_kr.insert(0, "x");
        EXPECT_EQ(decode_charset(euc_kr, "EUC-KR"), iconv_to_utf8(euc_kr, "CP949"));

        std::string le;
        std::string be;
        for (const char16_t u : utf16) {
            le.push_back(static_cast<char>(u & 0xFF));
            le.push_back(static_cast<char>(u >> 8));
            be.push_back(static_cast<char>(u >> 8));
            be.push_back(static_cast<char>(u & 0xFF));
        }
        // Well-formed UTF-16 must convert, so a refusal here is a failure of the generator, not a
        // case to compare.
        const auto expected = iconv_to_utf8(le, "UTF-16LE");
        ASSERT_TRUE(expected.has_value());
        // The euc-kr label is overridden by the byte-order mark in both byte orders, and both
        // results must match iconv's reading of the little-endian text without a mark.
        EXPECT_EQ(decode_charset("\xFF\xFE"s + le, "euc-kr"), expected);
        EXPECT_EQ(decode_charset("\xFE\xFF"s + be, "euc-kr"), expected);
    }
}

// Random mixtures of the pieces of encoded words: never a crash, always well-formed UTF-8,
// and text without "=?" only goes through the UTF-8 repair.
TEST(DecodeMimeHeader, TokenSoupGivesWellFormedText) {
    // Tokens mix pieces of encoded words, folding white space, byte-order marks, ill-formed UTF-8,
    // a NUL, and letters whose upper-case form is unusual.
    const std::vector<std::string> tokens = {
        "=?", "?=", "?", "UTF-8", "utf8", "EUC-KR", "latin1", "x", "B", "Q", "b", "q", "=",
        "==", "7JWI", "vsiz5w", "=EC", "=9", "_", " ", "\r\n ", "\t", "\xFF", "\xEC\x95",
        "\xB0\xA1", "\xFE\xFF", "\xFF\xFE", "\xEF\xBB\xBF", "\0"s, "ß", "ı", "=3D", "QQ"};
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        std::string raw;
        const int len = 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < len; ++i) raw += tokens[rng() % tokens.size()];
        const std::string out = decode_mime_header(raw);
        ASSERT_TRUE(valid_utf8(out)) << raw;
        // Without "=?" no encoded word can begin, so the result must be exactly the lossy UTF-8
        // repair of the input.
        if (raw.find("=?") == std::string::npos) {
            ASSERT_EQ(out, velmorind::mail::charset::utf8_lossy(raw));
        }
        // The cut may fall anywhere from 0 to the full length, including inside a multi-byte
        // character; strict UTF-8 may return nothing, so only a returned text is checked.
        const std::size_t cut = rng() % (raw.size() + 1);
        for (const char* label : {"EUC-KR", "latin1", "UTF-8", "other"}) {
            const auto text = decode_charset(raw.substr(cut), label);
            if (text) {
                ASSERT_TRUE(valid_utf8(*text)) << label << ": " << raw.substr(cut);
            }
        }
    }
}

}  // namespace
