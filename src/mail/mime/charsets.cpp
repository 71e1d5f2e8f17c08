// Header decoding: RFC 2047 encoded words and the character sets Korean mail uses.
// Nothing here fails outright: what cannot be decoded is shown as it came.
#include "mail/mime/charsets.hpp"

#include <iconv.h>

#include <cerrno>
#include <climits>

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/ascii.hpp"

namespace velmorind::mail {
namespace charset {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD


// Length of the well-formed UTF-8 sequence at p (avail > 0 bytes left), or 0 when it is
// ill-formed; then `bad` is the length of its maximal subpart (at least 1), the bytes that
// one U+FFFD stands for.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail, std::size_t& bad) noexcept {
    const unsigned char b = p[0];
    if (b < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= avail || p[k] < lo || p[k] > hi) {
            bad = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

// The WHATWG euc-kr index, keyed by pointer (lead - 0x81) * 190 + (trail - 0x41); 0 where
// the index has no entry. glibc's "CP949" table holds exactly the index's 17,048 pairs, so
// the table is read from it once; the decoder's error recovery is ours (iconv only rejects).
constexpr std::size_t kEucKrPointers = 126 * 190;
using EucKrIndex = std::array<std::uint16_t, kEucKrPointers>;

std::unique_ptr<EucKrIndex> load_euc_kr_index() {
    auto index = std::make_unique<EucKrIndex>();
    index->fill(0);
    iconv_t cd = iconv_open("UTF-32LE", "CP949");
    if (cd == reinterpret_cast<iconv_t>(-1)) return index;  // every pair then decodes as U+FFFD
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x41; trail <= 0xFE; ++trail) {
            char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            unsigned char out[8] = {};
            char* in_p = in;
            std::size_t in_left = sizeof in;
            char* out_p = reinterpret_cast<char*>(out);
            std::size_t out_left = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            const std::size_t r = iconv(cd, &in_p, &in_left, &out_p, &out_left);
            if (r == static_cast<std::size_t>(-1) || in_left != 0 || sizeof out - out_left != 4) {
                continue;
            }
            const std::uint32_t cp = out[0] | (out[1] << 8) | (out[2] << 16) |
                                     (static_cast<std::uint32_t>(out[3]) << 24);
            if (cp < 0x80 || cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
            (*index)[(lead - 0x81) * 190 + (trail - 0x41)] = static_cast<std::uint16_t>(cp);
        }
    }
    iconv_close(cd);
    return index;
}

const EucKrIndex& euc_kr_index() {
    static const std::unique_ptr<EucKrIndex> index = load_euc_kr_index();
    return *index;
}

}  // namespace

bool is_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(p + i, n - i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void append_utf8_lossy(std::string_view bytes, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the well-formed stretch not yet copied
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(p + i, n - i, bad);
        if (len != 0) {
            i += len;
            continue;
        }
        out.append(bytes.data() + run, i - run);
        out.append(kReplacement);
        i += bad;
        run = i;
    }
    out.append(bytes.data() + run, n - run);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(bytes, out);
    return out;
}

void append_euc_kr(std::string_view bytes, std::string& out) {
    const EucKrIndex& index = euc_kr_index();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            const std::size_t start = i;
            while (i < n && p[i] < 0x80) ++i;
            out.append(bytes.data() + start, i - start);
            continue;
        }
        if (lead == 0x80 || lead == 0xFF) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        if (i + 1 == n) {  // a lead byte with nothing after it
            out.append(kReplacement);
            break;
        }
        const unsigned char trail = p[i + 1];
        std::uint16_t cp = 0;
        if (trail >= 0x41 && trail <= 0xFE) cp = index[(lead - 0x81) * 190 + (trail - 0x41)];
        if (cp != 0) {
            append_code_point(cp, out);
            i += 2;
        } else {
            // A bad pair eats its trail byte unless that byte is ASCII, which is read again.
            out.append(kReplacement);
            i += trail < 0x80 ? 1 : 2;
        }
    }
}

void append_utf16(std::string_view bytes, bool big_endian, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::uint32_t lead_surrogate = 0;
    for (; i + 1 < n; i += 2) {
        const std::uint32_t unit = big_endian ? (p[i] << 8 | p[i + 1]) : (p[i] | p[i + 1] << 8);
        if (lead_surrogate != 0) {
            const std::uint32_t lead = lead_surrogate;
            lead_surrogate = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_code_point(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00), out);
                continue;
            }
            out.append(kReplacement);  // the unpaired lead; this unit is read on its own below
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out.append(kReplacement);
        } else {
            append_code_point(unit, out);
        }
    }
    // A pending lead surrogate and an odd last byte together make one U+FFFD.
    if (lead_surrogate != 0 || i < n) out.append(kReplacement);
}

void append_code_point(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void append_latin1(std::string_view bytes, std::string& out) {
    for (const char c : bytes) append_code_point(static_cast<unsigned char>(c), out);
}

namespace {

// Every byte ICU cannot map becomes U+FFFD (ICU's own substitute is U+001A for many single-byte
// tables), with the two places where the WHATWG decoders read a lone byte that ICU does not:
// 0x80-0x9F as the C1 control of that number (windows-125x) and 0x80 as the euro sign (GBK).
void to_unicode_callback(const void* context, UConverterToUnicodeArgs* args, const char* units,
                         std::int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
    UChar c = 0xFFFD;
    if (context != nullptr && length == 1) {
        const auto fixup = *static_cast<const charset::LoneByte*>(context);
        const auto b = static_cast<unsigned char>(units[0]);
        if (fixup == charset::LoneByte::c1_controls && b >= 0x80 && b <= 0x9F) c = b;
        if (fixup == charset::LoneByte::euro_80 && b == 0x80) c = 0x20AC;
    }
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &c, 1, 0, err);
}

constexpr charset::LoneByte kC1Controls = charset::LoneByte::c1_controls;
constexpr charset::LoneByte kEuro80 = charset::LoneByte::euro_80;

// glibc's converter for the few encodings ICU's data lacks (ISO-8859-16).
bool append_iconv(std::string_view bytes, const char* name, std::string& out) {
    iconv_t cd = iconv_open("UTF-8", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buffer[1024];
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer, sizeof buffer - o_left);
        if (r != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        out.append(kReplacement);
        if (errno == EINVAL) break;  // cut short at the end
        ++in;                        // EILSEQ: skip the byte that does not fit
        --in_left;
    }
    iconv_close(cd);
    return true;
}

}  // namespace

bool append_converted(std::string_view bytes, const char* name, LoneByte lone, std::string& out) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(name, &err);
    if (U_FAILURE(err) || cnv == nullptr) return append_iconv(bytes, name, out);
    const void* context = lone == LoneByte::c1_controls ? &kC1Controls
                          : lone == LoneByte::euro_80   ? &kEuro80
                                                        : nullptr;
    ucnv_setToUCallBack(cnv, to_unicode_callback, context, nullptr, nullptr, &err);
    const icu::UnicodeString text(bytes.data(), static_cast<std::int32_t>(bytes.size()), cnv, err);
    ucnv_close(cnv);
    if (U_FAILURE(err)) return false;
    text.toUTF8String(out);
    return true;
}

}  // namespace charset

namespace {

enum class Decoding {
    utf8, euc_kr, latin1, lossy,
    // The other encodings of the WHATWG Encoding Standard.
    converter, utf16be, utf16le, x_user_defined, replacement,
};

struct Encoding {
    Decoding decoding;
    const char* converter = nullptr;  // ICU (else glibc iconv) name, for Decoding::converter
    charset::LoneByte lone = charset::LoneByte::none;
    bool stateful = false;  // words are decoded one by one, never joined
};

// One table of every label (in lower case): the WHATWG Encoding Standard's, with the Windows
// code page 949 names as EUC-KR and UTF-7, which mailers still send. Every spelling of UTF-8
// reads as strict UTF-8 and every spelling of ISO-8859-1 byte for byte (0x80-0x9F as C1
// controls, not windows-1252), so one charset reads the same under any of its names. The
// ASCII labels read as UTF-8 with replacements: 8-bit text under them is nearly always
// mislabelled UTF-8.
struct LabelRow {
    std::string_view label;
    Encoding encoding;
};

constexpr Encoding kUtf8{Decoding::utf8};
constexpr Encoding kUtf8Lossy{Decoding::lossy};
constexpr Encoding kLatin1{Decoding::latin1};
constexpr Encoding kEucKr{Decoding::euc_kr};
constexpr Encoding kIbm866{Decoding::converter, "ibm-866"};
constexpr Encoding k8859_2{Decoding::converter, "ISO-8859-2"};
constexpr Encoding k8859_3{Decoding::converter, "ISO-8859-3"};
constexpr Encoding k8859_4{Decoding::converter, "ISO-8859-4"};
constexpr Encoding k8859_5{Decoding::converter, "ISO-8859-5"};
constexpr Encoding k8859_6{Decoding::converter, "ISO-8859-6"};
constexpr Encoding k8859_7{Decoding::converter, "ISO-8859-7"};
constexpr Encoding k8859_8{Decoding::converter, "ISO-8859-8"};
constexpr Encoding k8859_10{Decoding::converter, "ISO-8859-10"};
constexpr Encoding k8859_13{Decoding::converter, "ISO-8859-13"};
constexpr Encoding k8859_14{Decoding::converter, "ISO-8859-14"};
constexpr Encoding k8859_15{Decoding::converter, "ISO-8859-15"};
constexpr Encoding k8859_16{Decoding::converter, "ISO-8859-16"};
constexpr Encoding kKoi8R{Decoding::converter, "KOI8-R"};
constexpr Encoding kKoi8U{Decoding::converter, "KOI8-U"};
constexpr Encoding kMacintosh{Decoding::converter, "macos-0_2-10.2"};
constexpr Encoding kMacCyrillic{Decoding::converter, "macos-7_3-10.2"};
constexpr Encoding kWin874{Decoding::converter, "windows-874", charset::LoneByte::c1_controls};
constexpr Encoding kWin1250{Decoding::converter, "windows-1250", charset::LoneByte::c1_controls};
constexpr Encoding kWin1251{Decoding::converter, "windows-1251", charset::LoneByte::c1_controls};
constexpr Encoding kWin1252{Decoding::converter, "windows-1252", charset::LoneByte::c1_controls};
constexpr Encoding kWin1253{Decoding::converter, "windows-1253", charset::LoneByte::c1_controls};
constexpr Encoding kWin1254{Decoding::converter, "windows-1254", charset::LoneByte::c1_controls};
constexpr Encoding kWin1255{Decoding::converter, "windows-1255", charset::LoneByte::c1_controls};
constexpr Encoding kWin1256{Decoding::converter, "windows-1256", charset::LoneByte::c1_controls};
constexpr Encoding kWin1257{Decoding::converter, "windows-1257", charset::LoneByte::c1_controls};
constexpr Encoding kWin1258{Decoding::converter, "windows-1258", charset::LoneByte::c1_controls};
constexpr Encoding kGb18030{Decoding::converter, "gb18030", charset::LoneByte::euro_80};  // also the GBK decoder
constexpr Encoding kBig5{Decoding::converter, "Big5-HKSCS"};
constexpr Encoding kEucJp{Decoding::converter, "EUC-JP"};
// Each word ends in ASCII (RFC 1468), and an escape right after another is an error.
constexpr Encoding kIso2022Jp{Decoding::converter, "ISO-2022-JP", charset::LoneByte::none, true};
constexpr Encoding kShiftJis{Decoding::converter, "windows-31j"};
constexpr Encoding kUtf7{Decoding::converter, "UTF-7"};
constexpr Encoding kRefused{Decoding::replacement};
constexpr Encoding kUtf16Be{Decoding::utf16be};
constexpr Encoding kUtf16Le{Decoding::utf16le};
constexpr Encoding kUserDefined{Decoding::x_user_defined};

// The first rows are the labels Korean mail carries most; they are tried as they stand before
// the search of the sorted table.
constexpr std::size_t kCommonLabels = 5;
constexpr LabelRow kLabels[] = {
    {"utf-8", kUtf8}, {"euc-kr", kEucKr}, {"ks_c_5601-1987", kEucKr}, {"iso-8859-1", kLatin1},
    {"us-ascii", kUtf8Lossy},
    {"unicode-1-1-utf-8", kUtf8}, {"unicode11utf8", kUtf8}, {"unicode20utf8", kUtf8},
    {"utf8", kUtf8}, {"x-unicode20utf8", kUtf8},
    {"866", kIbm866}, {"cp866", kIbm866}, {"csibm866", kIbm866}, {"ibm866", kIbm866},
    {"csisolatin2", k8859_2}, {"iso-8859-2", k8859_2}, {"iso-ir-101", k8859_2},
    {"iso8859-2", k8859_2}, {"iso88592", k8859_2}, {"iso_8859-2", k8859_2},
    {"iso_8859-2:1987", k8859_2}, {"l2", k8859_2}, {"latin2", k8859_2},
    {"csisolatin3", k8859_3}, {"iso-8859-3", k8859_3}, {"iso-ir-109", k8859_3},
    {"iso8859-3", k8859_3}, {"iso88593", k8859_3}, {"iso_8859-3", k8859_3},
    {"iso_8859-3:1988", k8859_3}, {"l3", k8859_3}, {"latin3", k8859_3},
    {"csisolatin4", k8859_4}, {"iso-8859-4", k8859_4}, {"iso-ir-110", k8859_4},
    {"iso8859-4", k8859_4}, {"iso88594", k8859_4}, {"iso_8859-4", k8859_4},
    {"iso_8859-4:1988", k8859_4}, {"l4", k8859_4}, {"latin4", k8859_4},
    {"csisolatincyrillic", k8859_5}, {"cyrillic", k8859_5}, {"iso-8859-5", k8859_5},
    {"iso-ir-144", k8859_5}, {"iso8859-5", k8859_5}, {"iso88595", k8859_5},
    {"iso_8859-5", k8859_5}, {"iso_8859-5:1988", k8859_5},
    {"arabic", k8859_6}, {"asmo-708", k8859_6}, {"csiso88596e", k8859_6},
    {"csiso88596i", k8859_6}, {"csisolatinarabic", k8859_6}, {"ecma-114", k8859_6},
    {"iso-8859-6", k8859_6}, {"iso-8859-6-e", k8859_6}, {"iso-8859-6-i", k8859_6},
    {"iso-ir-127", k8859_6}, {"iso8859-6", k8859_6}, {"iso88596", k8859_6},
    {"iso_8859-6", k8859_6}, {"iso_8859-6:1987", k8859_6},
    {"csisolatingreek", k8859_7}, {"ecma-118", k8859_7}, {"elot_928", k8859_7},
    {"greek", k8859_7}, {"greek8", k8859_7}, {"iso-8859-7", k8859_7}, {"iso-ir-126", k8859_7},
    {"iso8859-7", k8859_7}, {"iso88597", k8859_7}, {"iso_8859-7", k8859_7},
    {"iso_8859-7:1987", k8859_7}, {"sun_eu_greek", k8859_7},
    {"csiso88598e", k8859_8}, {"csisolatinhebrew", k8859_8}, {"hebrew", k8859_8},
    {"iso-8859-8", k8859_8}, {"iso-8859-8-e", k8859_8}, {"iso-ir-138", k8859_8},
    {"iso8859-8", k8859_8}, {"iso88598", k8859_8}, {"iso_8859-8", k8859_8},
    {"iso_8859-8:1988", k8859_8}, {"visual", k8859_8},
    {"csiso88598i", k8859_8}, {"iso-8859-8-i", k8859_8}, {"logical", k8859_8},
    {"csisolatin6", k8859_10}, {"iso-8859-10", k8859_10}, {"iso-ir-157", k8859_10},
    {"iso8859-10", k8859_10}, {"iso885910", k8859_10}, {"l6", k8859_10}, {"latin6", k8859_10},
    {"iso-8859-13", k8859_13}, {"iso8859-13", k8859_13}, {"iso885913", k8859_13},
    {"iso-8859-14", k8859_14}, {"iso8859-14", k8859_14}, {"iso885914", k8859_14},
    {"csisolatin9", k8859_15}, {"iso-8859-15", k8859_15}, {"iso8859-15", k8859_15},
    {"iso885915", k8859_15}, {"iso_8859-15", k8859_15}, {"l9", k8859_15},
    {"iso-8859-16", k8859_16},
    {"cskoi8r", kKoi8R}, {"koi", kKoi8R}, {"koi8", kKoi8R}, {"koi8-r", kKoi8R}, {"koi8_r", kKoi8R},
    {"koi8-ru", kKoi8U}, {"koi8-u", kKoi8U},
    {"csmacintosh", kMacintosh}, {"mac", kMacintosh}, {"macintosh", kMacintosh},
    {"x-mac-roman", kMacintosh},
    {"dos-874", kWin874}, {"iso-8859-11", kWin874}, {"iso8859-11", kWin874},
    {"iso885911", kWin874}, {"tis-620", kWin874}, {"windows-874", kWin874},
    {"cp1250", kWin1250}, {"windows-1250", kWin1250}, {"x-cp1250", kWin1250},
    {"cp1251", kWin1251}, {"windows-1251", kWin1251}, {"x-cp1251", kWin1251},
    {"ansi_x3.4-1968", kUtf8Lossy}, {"ascii", kUtf8Lossy},
    {"cp819", kLatin1}, {"csisolatin1", kLatin1}, {"ibm819", kLatin1}, {"iso-ir-100", kLatin1}, {"iso8859-1", kLatin1}, {"iso88591", kLatin1},
    {"iso_8859-1", kLatin1}, {"iso_8859-1:1987", kLatin1}, {"l1", kLatin1}, {"latin1", kLatin1},
    {"cp1252", kWin1252}, {"windows-1252", kWin1252}, {"x-cp1252", kWin1252},
    {"cp1253", kWin1253}, {"windows-1253", kWin1253}, {"x-cp1253", kWin1253},
    {"cp1254", kWin1254}, {"csisolatin5", kWin1254}, {"iso-8859-9", kWin1254},
    {"iso-ir-148", kWin1254}, {"iso8859-9", kWin1254}, {"iso88599", kWin1254},
    {"iso_8859-9", kWin1254}, {"iso_8859-9:1989", kWin1254}, {"l5", kWin1254},
    {"latin5", kWin1254}, {"windows-1254", kWin1254}, {"x-cp1254", kWin1254},
    {"cp1255", kWin1255}, {"windows-1255", kWin1255}, {"x-cp1255", kWin1255},
    {"cp1256", kWin1256}, {"windows-1256", kWin1256}, {"x-cp1256", kWin1256},
    {"cp1257", kWin1257}, {"windows-1257", kWin1257}, {"x-cp1257", kWin1257},
    {"cp1258", kWin1258}, {"windows-1258", kWin1258}, {"x-cp1258", kWin1258},
    {"x-mac-cyrillic", kMacCyrillic}, {"x-mac-ukrainian", kMacCyrillic},
    {"chinese", kGb18030}, {"csgb2312", kGb18030}, {"csiso58gb231280", kGb18030},
    {"gb2312", kGb18030}, {"gb_2312", kGb18030}, {"gb_2312-80", kGb18030}, {"gbk", kGb18030},
    {"iso-ir-58", kGb18030}, {"x-gbk", kGb18030}, {"gb18030", kGb18030},
    {"big5", kBig5}, {"big5-hkscs", kBig5}, {"cn-big5", kBig5}, {"csbig5", kBig5},
    {"x-x-big5", kBig5},
    {"cseucpkdfmtjapanese", kEucJp}, {"euc-jp", kEucJp}, {"x-euc-jp", kEucJp},
    {"csiso2022jp", kIso2022Jp}, {"iso-2022-jp", kIso2022Jp},
    {"csshiftjis", kShiftJis}, {"ms932", kShiftJis}, {"ms_kanji", kShiftJis},
    {"shift-jis", kShiftJis}, {"shift_jis", kShiftJis}, {"sjis", kShiftJis},
    {"windows-31j", kShiftJis}, {"x-sjis", kShiftJis},
    {"cseuckr", kEucKr}, {"csksc56011987", kEucKr}, {"euckr", kEucKr}, {"iso-ir-149", kEucKr},
    {"korean", kEucKr}, {"ks_c_5601-1989", kEucKr},
    {"ksc5601", kEucKr}, {"ksc_5601", kEucKr}, {"windows-949", kEucKr},
    {"cp949", kEucKr}, {"x-windows-949", kEucKr},
    {"csiso2022kr", kRefused}, {"hz-gb-2312", kRefused}, {"iso-2022-cn", kRefused},
    {"iso-2022-cn-ext", kRefused}, {"iso-2022-kr", kRefused},
    {"replacement", kRefused},
    {"unicodefffe", kUtf16Be}, {"utf-16be", kUtf16Be},
    {"csunicode", kUtf16Le}, {"iso-10646-ucs-2", kUtf16Le}, {"ucs-2", kUtf16Le},
    {"unicode", kUtf16Le}, {"unicodefeff", kUtf16Le}, {"utf-16", kUtf16Le},
    {"utf-16le", kUtf16Le},
    {"x-user-defined", kUserDefined},
    {"utf-7", kUtf7}, {"unicode-1-1-utf-7", kUtf7}, {"csunicode11utf7", kUtf7},
};
constexpr std::size_t kLongestLabel = 19;

// The names Python's codecs accept for the encodings above (its encodings.aliases and the
// codecs' own names), as Python's lookup compares them (see python_key), sorted: mail that
// names its charset as a Python program wrote it ("eucgb2312_cn", "ks_c_5601_1987") reads as
// that program meant. Python's refused codecs (hz, iso2022_kr) are left out.
constexpr LabelRow kPythonNames[] = {
    {"1250", kWin1250}, {"1251", kWin1251}, {"1252", kWin1252}, {"1253", kWin1253},
    {"1254", kWin1254}, {"1255", kWin1255}, {"1256", kWin1256}, {"1257", kWin1257},
    {"1258", kWin1258}, {"646", kUtf8Lossy}, {"866", kIbm866}, {"8859", kLatin1},
    {"932", kShiftJis}, {"936", kGb18030}, {"949", kEucKr}, {"950", kBig5},
    {"ansi_x3.4_1968", kUtf8Lossy}, {"ansi_x3.4_1986", kUtf8Lossy}, {"ansi_x3_4_1968", kUtf8Lossy},
    {"arabic", k8859_6}, {"ascii", kUtf8Lossy}, {"asmo_708", k8859_6}, {"big5", kBig5},
    {"big5_hkscs", kBig5}, {"big5_tw", kBig5}, {"big5hkscs", kBig5}, {"chinese", kGb18030},
    {"cp1250", kWin1250}, {"cp1251", kWin1251}, {"cp1252", kWin1252}, {"cp1253", kWin1253},
    {"cp1254", kWin1254}, {"cp1255", kWin1255}, {"cp1256", kWin1256}, {"cp1257", kWin1257},
    {"cp1258", kWin1258}, {"cp367", kUtf8Lossy}, {"cp65001", kUtf8}, {"cp819", kLatin1},
    {"cp866", kIbm866}, {"cp874", kWin874}, {"cp932", kShiftJis}, {"cp936", kGb18030},
    {"cp949", kEucKr}, {"cp950", kBig5}, {"csascii", kUtf8Lossy}, {"csbig5", kBig5},
    {"csibm866", kIbm866}, {"csiso2022jp", kIso2022Jp}, {"csiso58gb231280", kGb18030},
    {"csisolatin1", kLatin1}, {"csisolatin2", k8859_2}, {"csisolatin3", k8859_3},
    {"csisolatin4", k8859_4}, {"csisolatin5", kWin1254}, {"csisolatin6", k8859_10},
    {"csisolatinarabic", k8859_6}, {"csisolatincyrillic", k8859_5}, {"csisolatingreek", k8859_7},
    {"csisolatinhebrew", k8859_8}, {"cskoi8r", kKoi8R}, {"csshiftjis", kShiftJis},
    {"cyrillic", k8859_5}, {"ecma_114", k8859_6}, {"ecma_118", k8859_7}, {"elot_928", k8859_7},
    {"euc_cn", kGb18030}, {"euc_jp", kEucJp}, {"euc_kr", kEucKr}, {"euccn", kGb18030},
    {"eucgb2312_cn", kGb18030}, {"eucjp", kEucJp}, {"euckr", kEucKr}, {"gb18030", kGb18030},
    {"gb18030_2000", kGb18030}, {"gb2312", kGb18030}, {"gb2312_1980", kGb18030},
    {"gb2312_80", kGb18030}, {"gbk", kGb18030}, {"greek", k8859_7}, {"greek8", k8859_7},
    {"hebrew", k8859_8}, {"hkscs", kBig5}, {"ibm367", kUtf8Lossy}, {"ibm819", kLatin1},
    {"ibm866", kIbm866}, {"iso2022_jp", kIso2022Jp}, {"iso2022jp", kIso2022Jp},
    {"iso646_us", kUtf8Lossy}, {"iso8859", kLatin1}, {"iso8859_1", kLatin1},
    {"iso8859_10", k8859_10}, {"iso8859_11", kWin874}, {"iso8859_13", k8859_13},
    {"iso8859_14", k8859_14}, {"iso8859_15", k8859_15}, {"iso8859_16", k8859_16},
    {"iso8859_2", k8859_2}, {"iso8859_3", k8859_3}, {"iso8859_4", k8859_4}, {"iso8859_5", k8859_5},
    {"iso8859_6", k8859_6}, {"iso8859_7", k8859_7}, {"iso8859_8", k8859_8},
    {"iso8859_9", kWin1254}, {"iso_2022_jp", kIso2022Jp}, {"iso_646.irv_1991", kUtf8Lossy},
    {"iso_8859_1", kLatin1}, {"iso_8859_10", k8859_10}, {"iso_8859_10_1992", k8859_10},
    {"iso_8859_11", kWin874}, {"iso_8859_11_2001", kWin874}, {"iso_8859_13", k8859_13},
    {"iso_8859_14", k8859_14}, {"iso_8859_14_1998", k8859_14}, {"iso_8859_15", k8859_15},
    {"iso_8859_16", k8859_16}, {"iso_8859_16_2001", k8859_16}, {"iso_8859_1_1987", kLatin1},
    {"iso_8859_2", k8859_2}, {"iso_8859_2_1987", k8859_2}, {"iso_8859_3", k8859_3},
    {"iso_8859_3_1988", k8859_3}, {"iso_8859_4", k8859_4}, {"iso_8859_4_1988", k8859_4},
    {"iso_8859_5", k8859_5}, {"iso_8859_5_1988", k8859_5}, {"iso_8859_6", k8859_6},
    {"iso_8859_6_1987", k8859_6}, {"iso_8859_7", k8859_7}, {"iso_8859_7_1987", k8859_7},
    {"iso_8859_8", k8859_8}, {"iso_8859_8_1988", k8859_8}, {"iso_8859_9", kWin1254},
    {"iso_8859_9_1989", kWin1254}, {"iso_celtic", k8859_14}, {"iso_ir_100", kLatin1},
    {"iso_ir_101", k8859_2}, {"iso_ir_109", k8859_3}, {"iso_ir_110", k8859_4},
    {"iso_ir_126", k8859_7}, {"iso_ir_127", k8859_6}, {"iso_ir_138", k8859_8},
    {"iso_ir_144", k8859_5}, {"iso_ir_148", kWin1254}, {"iso_ir_157", k8859_10},
    {"iso_ir_199", k8859_14}, {"iso_ir_226", k8859_16}, {"iso_ir_58", kGb18030},
    {"iso_ir_6", kUtf8Lossy}, {"koi8_r", kKoi8R}, {"koi8_u", kKoi8U}, {"korean", kEucKr},
    {"ks_c_5601", kEucKr}, {"ks_c_5601_1987", kEucKr}, {"ks_x_1001", kEucKr}, {"ksc5601", kEucKr},
    {"ksx1001", kEucKr}, {"l1", kLatin1}, {"l10", k8859_16}, {"l2", k8859_2}, {"l3", k8859_3},
    {"l4", k8859_4}, {"l5", kWin1254}, {"l6", k8859_10}, {"l7", k8859_13}, {"l8", k8859_14},
    {"l9", k8859_15}, {"latin", kLatin1}, {"latin1", kLatin1}, {"latin10", k8859_16},
    {"latin2", k8859_2}, {"latin3", k8859_3}, {"latin4", k8859_4}, {"latin5", kWin1254},
    {"latin6", k8859_10}, {"latin7", k8859_13}, {"latin8", k8859_14}, {"latin9", k8859_15},
    {"latin_1", kLatin1}, {"mac_cyrillic", kMacCyrillic}, {"mac_roman", kMacintosh},
    {"maccyrillic", kMacCyrillic}, {"macintosh", kMacintosh}, {"macroman", kMacintosh},
    {"ms932", kShiftJis}, {"ms936", kGb18030}, {"ms949", kEucKr}, {"ms950", kBig5},
    {"ms_kanji", kShiftJis}, {"mskanji", kShiftJis}, {"s_jis", kShiftJis},
    {"shift_jis", kShiftJis}, {"shiftjis", kShiftJis}, {"sjis", kShiftJis}, {"thai", kWin874},
    {"u16", kUtf16Le}, {"u7", kUtf7}, {"u8", kUtf8}, {"u_jis", kEucJp}, {"uhc", kEucKr},
    {"ujis", kEucJp}, {"unicode_1_1_utf_7", kUtf7}, {"unicodebigunmarked", kUtf16Be},
    {"unicodelittleunmarked", kUtf16Le}, {"us", kUtf8Lossy}, {"us_ascii", kUtf8Lossy},
    {"utf", kUtf8}, {"utf16", kUtf16Le}, {"utf7", kUtf7}, {"utf8", kUtf8}, {"utf8_ucs2", kUtf8},
    {"utf8_ucs4", kUtf8}, {"utf_16", kUtf16Le}, {"utf_16_be", kUtf16Be}, {"utf_16_le", kUtf16Le},
    {"utf_16be", kUtf16Be}, {"utf_16le", kUtf16Le}, {"utf_7", kUtf7}, {"utf_8", kUtf8},
    {"windows_1250", kWin1250}, {"windows_1251", kWin1251}, {"windows_1252", kWin1252},
    {"windows_1253", kWin1253}, {"windows_1254", kWin1254}, {"windows_1255", kWin1255},
    {"windows_1256", kWin1256}, {"windows_1257", kWin1257}, {"windows_1258", kWin1258},
    {"x_mac_japanese", kShiftJis}, {"x_mac_korean", kEucKr}, {"x_mac_simp_chinese", kGb18030},
    {"x_mac_trad_chinese", kBig5},
};
constexpr std::size_t kLongestPythonName = 21;
// Looked up by binary search: a row out of place would silently go unfound.
static_assert(std::is_sorted(std::begin(kPythonNames), std::end(kPythonNames),
                             [](const LabelRow& a, const LabelRow& b) { return a.label < b.label; }));
static_assert(std::all_of(std::begin(kPythonNames), std::end(kPythonNames),
                          [](const LabelRow& r) { return r.label.size() <= kLongestPythonName; }));

const std::vector<LabelRow>& sorted_labels() {
    static const std::vector<LabelRow> sorted = [] {
        std::vector<LabelRow> v(std::begin(kLabels), std::end(kLabels));
        std::sort(v.begin(), v.end(),
                  [](const LabelRow& a, const LabelRow& b) { return a.label < b.label; });
        return v;
    }();
    return sorted;
}

}  // namespace

namespace {

// Full Unicode case mapping (root locale) of a UTF-8 text.
std::string case_mapped(std::string_view text, bool upper) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    if (upper) {
        u.toUpper(icu::Locale::getRoot());
    } else {
        u.toLower(icu::Locale::getRoot());
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string charset::full_upper(std::string_view text) { return case_mapped(text, true); }
std::string charset::full_lower(std::string_view text) { return case_mapped(text, false); }

namespace {

using charset::full_upper;
using ascii::is_ascii;

// The row of `key` in a table sorted by label.
template <class Rows>
std::optional<Encoding> row_for(const Rows& rows, std::string_view key) {
    const auto it = std::lower_bound(std::begin(rows), std::end(rows), key,
                                     [](const LabelRow& a, std::string_view k) { return a.label < k; });
    if (it == std::end(rows) || it->label != key) return std::nullopt;
    return it->encoding;
}

std::optional<Encoding> python_row(std::string_view key) { return row_for(kPythonNames, key); }

bool python_keeps(char c) {
    const char lower = ascii::to_lower(c);
    return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '.';
}

// An ASCII label as Python's codec lookup reads it: letters in lower case, and each run of
// characters other than letters, digits and "." one "_" between two that stay; a name with a
// "." is tried once more with "_" for it. Python would also drop such characters at either
// end; labels are never trimmed here, so a label that starts or ends with one is not a name.
std::optional<Encoding> python_name(std::string_view label) {
    if (label.empty() || !python_keeps(label.front()) || !python_keeps(label.back())) return std::nullopt;
    char key[kLongestPythonName];
    std::size_t n = 0;
    bool gap = false;
    for (const char c : label) {
        const char lower = ascii::to_lower(c);
        if (!python_keeps(c)) {
            gap = true;
            continue;
        }
        if (n + gap >= kLongestPythonName) return std::nullopt;
        if (gap) key[n++] = '_';
        key[n++] = lower;
        gap = false;
    }
    std::string_view name(key, n);
    if (auto found = python_row(name)) return found;
    if (name.find('.') == std::string_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        if (key[i] == '.') key[i] = '_';
    }
    return python_row(name);
}

// The encoding a label names: compared after full Unicode upper-casing (for ASCII, plain
// letter case), nothing trimmed; an RFC 2231 language suffix ("*en") is not part of it.
std::optional<Encoding> known_encoding(std::string_view label) {
    if (const std::size_t star = label.find('*'); star != std::string_view::npos) {
        label = label.substr(0, star);
    }
    std::string mapped;
    if (!is_ascii(label)) {
        // Upper-casing never shortens a text in code points, so a label of more code points
        // than the longest known one cannot match (and ICU never sees a huge input).
        if (label.size() > 4 * std::max(kLongestLabel, kLongestPythonName)) return std::nullopt;
        mapped = full_upper(label);
        if (!is_ascii(mapped)) return std::nullopt;
        label = mapped;
    }
    if (label.empty()) return std::nullopt;
    if (label.size() <= kLongestLabel) {
        for (std::size_t i = 0; i < kCommonLabels; ++i) {
            if (ascii::iequals(kLabels[i].label, label)) return kLabels[i].encoding;
        }
        char lower[kLongestLabel];
        for (std::size_t i = 0; i < label.size(); ++i) lower[i] = ascii::to_lower(label[i]);
        if (auto found = row_for(sorted_labels(), std::string_view(lower, label.size()))) return found;
    }
    return python_name(label);
}

// A label the table does not know reads as UTF-8 with replacements.
Encoding encoding_for(std::string_view label) { return known_encoding(label).value_or(kUtf8Lossy); }

}  // namespace

bool charset::is_known_label(std::string_view label) { return known_encoding(label).has_value(); }

namespace {

// A byte-order mark decides over the label, as in every WHATWG decoder: true when `bytes`
// start with one and were appended as what it says.
bool append_by_bom(std::string_view bytes, std::string& out) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        charset::append_utf8_lossy(bytes.substr(3), out);
    } else if (bytes.starts_with("\xFF\xFE")) {
        charset::append_utf16(bytes.substr(2), false, out);
    } else if (bytes.starts_with("\xFE\xFF")) {
        charset::append_utf16(bytes.substr(2), true, out);
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool charset::append_labelled(std::string_view bytes, std::string_view label, std::string& out) {
    const Encoding encoding = encoding_for(label);
    switch (encoding.decoding) {
        case Decoding::utf8:
            if (!charset::is_utf8(bytes)) return false;
            out.append(bytes);
            return true;
        case Decoding::euc_kr:
            if (!append_by_bom(bytes, out)) charset::append_euc_kr(bytes, out);
            return true;
        case Decoding::latin1:
            charset::append_latin1(bytes, out);
            return true;
        case Decoding::lossy:
            charset::append_utf8_lossy(bytes, out);
            return true;
        case Decoding::converter:
            if (!charset::append_converted(bytes, encoding.converter, encoding.lone, out)) {
                charset::append_utf8_lossy(bytes, out);
            }
            return true;
        case Decoding::utf16be:
        case Decoding::utf16le:
            if (!append_by_bom(bytes, out))
                charset::append_utf16(bytes, encoding.decoding == Decoding::utf16be, out);
            return true;
        case Decoding::x_user_defined:
            for (const char c : bytes) {
                const auto b = static_cast<unsigned char>(c);
                charset::append_code_point(b < 0x80 ? b : 0xF780u + b - 0x80u, out);
            }
            return true;
        case Decoding::replacement:
            // These encodings (ISO-2022-KR, HZ, ...) are refused outright: one U+FFFD.
            if (!bytes.empty()) out.append("\xEF\xBF\xBD");
            return true;
    }
    return true;
}

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label) {
    std::string out;
    out.reserve(bytes.size());
    if (!charset::append_labelled(bytes, label, out)) return std::nullopt;
    return out;
}

bool charset::is_utf8_label(std::string_view label) { return encoding_for(label).decoding == Decoding::utf8; }
bool charset::is_utf16_label(std::string_view label) {
    const Decoding decoding = encoding_for(label).decoding;
    return decoding == Decoding::utf16be || decoding == Decoding::utf16le;
}
bool charset::is_stateful_label(std::string_view label) { return encoding_for(label).stateful; }

}  // namespace velmorind::mail
