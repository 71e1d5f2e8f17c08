#include "mail/mime/message.hpp"
#include "mail/mime/gobject_ptr.hpp"

#include <gmime/gmime.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <mutex>

#include "mail/ascii.hpp"
#include "mail/mime/charsets.hpp"
#include "mail/base64.hpp"
#include "mail/mime/gmime_init.hpp"
#include "mail/huge_pages.hpp"
#include "mail/mime/parameter.hpp"
#include "mail/mime/raw_message.hpp"

namespace velmorind::mail {

namespace {

void init_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        ensure_gmime();
        xmlInitParser();
    });
}

bool lower_equals(const char* a, const char* b) { return a && b && g_ascii_strcasecmp(a, b) == 0; }

using ascii::trim_blanks;

// The transfer encoding of a part; "x-uue" is one more name for uuencode.
GMimeContentEncoding transfer_encoding(GMimePart* part, GMimeDataWrapper* content) {
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    if (encoding != GMIME_CONTENT_ENCODING_DEFAULT) return encoding;
    const char* header = g_mime_object_get_header(GMIME_OBJECT(part), "Content-Transfer-Encoding");
    if (header && ascii::iequals(trim_blanks(header), "x-uue"))
        return GMIME_CONTENT_ENCODING_UUENCODE;
    return encoding;
}

// Uuencoded data: the lines between "begin <mode> <name>" and "end". Each line's first
// character counts its bytes; a line too short for its count lost its trailing blanks in
// transit (a blank stands for six zero bits) and is read as if they were there, as uudecode
// does.
std::vector<std::uint8_t> uudecoded(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    while (at < text.size() && text.compare(at, 6, "begin ") != 0) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) return out;  // no begin line: nothing to decode
        at = nl + 1;
    }
    auto value = [](char c) {
        return static_cast<std::uint32_t>((static_cast<unsigned char>(c) - 0x20) & 0x3F);
    };
    for (at = text.find('\n', at); at != std::string_view::npos && at + 1 < text.size();) {
        const std::size_t start = at + 1;
        at = text.find('\n', start);
        std::string_view line = text.substr(start, at == std::string_view::npos ? at : at - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const std::size_t count = value(line[0]);
        if (count == 0 || line == "end") break;
        const std::string_view chars = line.substr(1);
        auto char_at = [&](std::size_t i) { return i < chars.size() ? value(chars[i]) : 0u; };
        for (std::size_t done = 0, i = 0; done < count; i += 4) {
            const std::uint32_t v =
                char_at(i) << 18 | char_at(i + 1) << 12 | char_at(i + 2) << 6 | char_at(i + 3);
            for (int k = 0; k < 3 && done < count; ++k, ++done) {
                out.push_back(static_cast<std::uint8_t>(v >> (16 - 8 * k)));
            }
        }
    }
    return out;
}

// Base64 read as leniently as the common readers do: characters outside the alphabet are
// skipped, a cut-off last group still gives the bytes it holds (GMime drops them), and the
// padding that completes a group ends the data (what follows is not part of it).
class Base64Reader {
public:
    // Into a byte vector (a file) or a string (a text part).
    template <class Bytes>
    void step(const char* in, std::size_t n, Bytes& out) {
        // Written through a pointer into room made first: every group this step can finish,
        // and the two bytes a cut-off group gives.
        const std::size_t old = out.size();
        out.resize(old + (n + count_) / 4 * 3 + 2);
        std::uint8_t* w = bytes_of(out) + old;
        const auto* p = reinterpret_cast<const unsigned char*>(in);
        std::size_t i = 0;
        while (i < n && !ended_) {
            if (count_ == 0) {
                // Whole groups of four alphabet characters: all of the data between line breaks.
                for (; i + 4 <= n; i += 4) {
                    const int a = base64::value(p[i]), b = base64::value(p[i + 1]);
                    const int c = base64::value(p[i + 2]), d = base64::value(p[i + 3]);
                    if ((a | b | c | d) < 0) break;
                    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
                    w[0] = static_cast<std::uint8_t>(v >> 16);
                    w[1] = static_cast<std::uint8_t>(v >> 8);
                    w[2] = static_cast<std::uint8_t>(v);
                    w += 3;
                }
                if (i == n) break;
            }
            const unsigned char ch = p[i++];
            if (ch == '=') {
                if (count_ == 3 || (count_ == 2 && padding_)) {
                    w = finish(w);
                    ended_ = true;
                }
                padding_ = count_ == 2;
                continue;
            }
            const int v = base64::value(ch);
            if (v < 0) continue;
            padding_ = false;
            acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v);
            if (++count_ == 4) {
                w[0] = static_cast<std::uint8_t>(acc_ >> 16);
                w[1] = static_cast<std::uint8_t>(acc_ >> 8);
                w[2] = static_cast<std::uint8_t>(acc_);
                w += 3;
                acc_ = 0;
                count_ = 0;
            }
        }
        out.resize(static_cast<std::size_t>(w - bytes_of(out)));
    }
    template <class Bytes>
    void finish(Bytes& out) {
        const std::size_t old = out.size();
        out.resize(old + 2);
        out.resize(static_cast<std::size_t>(finish(bytes_of(out) + old) - bytes_of(out)));
    }

private:
    template <class Bytes>
    static std::uint8_t* bytes_of(Bytes& out) {
        return reinterpret_cast<std::uint8_t*>(out.data());
    }

    std::uint8_t* finish(std::uint8_t* w) {
        if (count_ >= 2) *w++ = static_cast<std::uint8_t>(acc_ << (6 * (4 - count_)) >> 16);
        if (count_ == 3) *w++ = static_cast<std::uint8_t>(acc_ << 6 >> 8);
        acc_ = 0;
        count_ = 0;
        return w;
    }

    std::uint32_t acc_ = 0;
    int count_ = 0;
    bool padding_ = false;  // one "=" seen after two characters of a group
    bool ended_ = false;
};

// The decoded bytes of a part (transfer encoding removed), decoded straight into the result
// so that a large attachment or text exists once in its encoded and once in its decoded form
// only. `Bytes`: a byte vector (a file) or a string (a text part).
template <class Bytes>
Bytes part_bytes(GMimePart* part) {
    Bytes out;
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return out;
    GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
    if (!raw) return out;
    const GMimeContentEncoding encoding = transfer_encoding(part, content);
    if (encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        g_mime_stream_reset(raw);
        GPtr<GMimeStream> mem(g_mime_stream_mem_new());
        g_mime_stream_write_to_stream(raw, mem.get());
        GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
        if (!array || !array->len) return out;
        auto decoded = uudecoded(std::string_view(reinterpret_cast<const char*>(array->data), array->len));
        return Bytes(decoded.begin(), decoded.end());
    }
    const bool base64 = encoding == GMIME_CONTENT_ENCODING_BASE64;
    const bool decode = encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    Base64Reader base64_reader;
    g_mime_stream_reset(raw);
    // Decoding never makes the bytes longer; a little slack covers the decoder's estimate.
    constexpr std::size_t kChunk = 64u << 10;
    if (gint64 length = g_mime_stream_length(raw); length > 0) {
        out.reserve(static_cast<std::size_t>(length) + kChunk);
        prefer_huge_pages(out.data(), out.capacity());
    }
    GMimeEncoding state;
    if (decode) g_mime_encoding_init_decode(&state, encoding);
    std::vector<char> chunk(kChunk);
    for (;;) {
        ssize_t n = g_mime_stream_read(raw, chunk.data(), chunk.size());
        if (n <= 0) break;
        if (base64) {
            base64_reader.step(chunk.data(), static_cast<std::size_t>(n), out);
            continue;
        }
        if (!decode) {
            out.insert(out.end(), chunk.data(), chunk.data() + n);
            continue;
        }
        std::size_t old = out.size();
        out.resize(old + g_mime_encoding_outlen(&state, static_cast<std::size_t>(n)));
        std::size_t written = g_mime_encoding_step(&state, chunk.data(), static_cast<std::size_t>(n),
                                                   reinterpret_cast<char*>(out.data() + old));
        out.resize(old + written);
    }
    if (base64) base64_reader.finish(out);
    if (decode) {
        std::size_t old = out.size();
        out.resize(old + g_mime_encoding_outlen(&state, 0) + 16);
        std::size_t written =
            g_mime_encoding_flush(&state, nullptr, 0, reinterpret_cast<char*>(out.data() + old));
        out.resize(old + written);
    }
    return out;
}

// Bytes that are not text whatever their label says (a picture labelled text/plain): a known
// file's signature at the start, or a real share of NUL and control bytes. A stray NUL in text
// (a quoted-printable "=00" in a link, a bounce quoting one) keeps it text. UTF-16 text is half
// NUL bytes, so there only the signatures count.
bool looks_binary(std::string_view bytes, bool utf16) {
    static constexpr std::string_view kSignatures[] = {
        "GIF87a", "GIF89a", "\x89PNG\r\n\x1A\n", "\xFF\xD8\xFF", "%PDF-",
        std::string_view("PK\x03\x04", 4), std::string_view("PK\x05\x06", 4),  // ZIP, Office files
        "\x1F\x8B",                                                  // gzip
        "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1",                            // old Office files
        "Rar!\x1A\x07", "7z\xBC\xAF\x27\x1C", std::string_view("II*\0", 4), std::string_view("MM\0*", 4),
        "\x7F" "ELF",
    };
    for (const std::string_view signature : kSignatures) {
        if (bytes.starts_with(signature)) return true;
    }
    if (utf16) return false;
    // Controls that text does not hold: all below 0x20 but the white space, SO/SI and ESC of
    // the ISO-2022 charsets and the SUB that ends old DOS files.
    std::size_t controls = 0;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && !(b >= '\t' && b <= '\r') && b != 0x0E && b != 0x0F && b != 0x1A && b != 0x1B) ++controls;
    }
    return controls >= 2 && controls * 32 > bytes.size();
}

// A NUL left in a text shows as U+FFFD: it says a character was there, and no later step reads
// it as the text's end.
void replace_nul(std::string& text) {
    if (text.find('\0') == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out += c;
        }
    }
    text = std::move(out);
}

const char* charset_of(GMimePart* part) {
    return g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
}

// The text of a body part's bytes as UTF-8, in the charset its Content-Type names.
std::string decoded_text(GMimePart* part, std::string&& bytes) {
    std::string_view raw(bytes);
    const char* charset = charset_of(part);
    // Well-formed UTF-8, unlabelled or labelled UTF-8, is already the text: kept, not copied
    // (a large body would otherwise exist twice). A BOM is left to the decoders.
    const bool utf8_meant = !charset || !*charset || g_ascii_strcasecmp(charset, "utf-8") == 0;
    if (utf8_meant && raw.substr(0, 3) != "\xEF\xBB\xBF" && charset::is_utf8(raw)) return std::move(bytes);
    if (charset && *charset) {
        // decode_charset gives well-formed UTF-8, or nothing for a UTF-8 label over bad bytes,
        // which then read as UTF-8 with replacements like unlabelled text: no byte is dropped.
        if (charset::is_known_label(charset)) {
            if (auto decoded = decode_charset(raw, charset)) return std::move(*decoded);
        } else {
            // A charset outside the WHATWG table (cp850, ...) that ICU or iconv knows by name.
            std::string out;
            if (charset::append_converted(raw, charset, charset::LoneByte::none, out)) return out;
        }
    }
    return charset::utf8_lossy(raw);
}

std::string part_text(GMimePart* part, std::string&& bytes) {
    std::string text = decoded_text(part, std::move(bytes));
    replace_nul(text);
    return text;
}

// The raw bytes of one parameter of a header field, when the field is there and has it.
std::optional<std::string> raw_parameter_of(GMimeObject* object, const char* field, std::string_view name) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, field) : nullptr;
    const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
    if (!raw) return std::nullopt;
    return raw_parameter(raw, name);
}

// The disposition's filename, else the type's name. A name in encoded words or raw 8-bit bytes
// is read from the field's own bytes (GMime keeps one word of several and reads 8-bit bytes as
// Latin-1); RFC 2231 names and plain ones are GMime's.
std::string file_name(GMimeObject* object) {
    struct Source {
        const char* field;
        const char* parameter;
        bool disposition;
    };
    for (const Source source : {Source{"Content-Disposition", "filename", true},
                                Source{"Content-Type", "name", false}}) {
        if (auto raw = raw_parameter_of(object, source.field, source.parameter);
            raw && needs_name_decoding(*raw)) {
            return file_name_text(*raw);
        }
        const char* name = source.disposition
                               ? g_mime_object_get_content_disposition_parameter(object, source.parameter)
                               : g_mime_object_get_content_type_parameter(object, source.parameter);
        if (name && *name) return charset::utf8_lossy(name);
    }
    return "unknown";
}

std::string main_type(GMimeObject* object) {
    if (!g_mime_object_get_header(object, "Content-Type")) return "";
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
    return media ? std::string(media) : std::string();
}

// One piece of the shown body: an inline text part, or the plain and HTML forms of the same
// text when they are alternatives of each other.
struct Segment {
    GMimeObject* alternative = nullptr;  // the multipart/alternative it belongs to, if any
    std::optional<std::string> text;
    std::optional<std::string> html;
};

struct Walk {
    ParsedMessage* out;
    std::vector<Segment> segments;  // in message order
    bool have_text = false;
    bool have_html = false;
};

// RFC 2045 5.2: a Content-Type without a subtype, empty or unreadable counts as text/plain.
bool content_type_unreadable(GMimeObject* object) {
    const char* header = g_mime_object_get_header(object, "Content-Type");
    if (!header) return false;
    std::string_view value = trim_blanks(header);
    value = trim_blanks(value.substr(0, value.find(';')));
    const std::size_t slash = value.find('/');
    return slash == std::string_view::npos || slash == 0 ||
           trim_blanks(value.substr(slash + 1)).empty();
}

void visit(GMimeObject* object, GMimeObject* alternative, Walk& walk) {
    ParsedMessage& out = *walk.out;
    if (GMIME_IS_MULTIPART(object)) return;
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    const bool marked_attachment =
        disposition && g_mime_content_disposition_is_attachment(disposition);

    if (GMIME_IS_MESSAGE_PART(object)) {
        // An attached message: its bytes as they stand.
        Attachment a;
        a.filename = file_name(object);
        a.content_type = main_type(object);
        std::vector<std::uint8_t> bytes;
        if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
            GPtr<GMimeStream> mem(g_mime_stream_mem_new());
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.get());
            GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
            if (array && array->len) bytes.assign(array->data, array->data + array->len);
        }
        a.size = bytes.size();
        a.data = std::move(bytes);
        out.attachments.push_back(std::move(a));
        return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
    const char* sub = type ? g_mime_content_type_get_media_subtype(type) : nullptr;
    const bool unreadable = content_type_unreadable(object);
    const bool is_text = unreadable || lower_equals(media, "text");
    const bool plain = unreadable || (is_text && lower_equals(sub, "plain"));
    const bool html = !unreadable && is_text && lower_equals(sub, "html");
    const char* named = g_mime_part_get_filename(part);

    // A text part is decoded into a string, which stays the text when it is UTF-8 already.
    std::optional<std::string> bytes;
    if (!marked_attachment && (plain || html)) bytes = part_bytes<std::string>(part);
    const char* charset = charset_of(part);
    if (bytes && !looks_binary(*bytes, charset && charset::is_utf16_label(charset))) {
        // The first body of a kind may carry a name; a further one without a name (the text
        // after a picture, a list footer) is shown after it; a named one is a file.
        bool& have = plain ? walk.have_text : walk.have_html;
        if (!have || !named) {
            have = true;
            Segment* segment = walk.segments.empty() ? nullptr : &walk.segments.back();
            if (!alternative || !segment || segment->alternative != alternative) {
                walk.segments.push_back(Segment{alternative, {}, {}});
                segment = &walk.segments.back();
            }
            std::optional<std::string>& form = plain ? segment->text : segment->html;
            // A second form of one kind in the same alternative says the same again.
            if (!form) form = part_text(part, std::move(*bytes));
            return;
        }
    }
    Attachment a;
    a.filename = file_name(object);
    a.content_type = main_type(object);
    // A part read as text that turned out not to be is copied once; every other file is
    // decoded straight into its bytes.
    std::vector<std::uint8_t> data = bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end())
                                           : part_bytes<std::vector<std::uint8_t>>(part);
    bytes.reset();
    a.size = data.size();
    a.data = std::move(data);
    out.attachments.push_back(std::move(a));
}

// The parts in message order (attached messages are not entered), each with the innermost
// multipart/alternative around it.
void walk_tree(GMimeObject* object, GMimeObject* alternative, Walk& walk) {
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        GMimeContentType* type = g_mime_object_get_content_type(object);
        const char* sub = type ? g_mime_content_type_get_media_subtype(type) : nullptr;
        if (lower_equals(sub, "alternative")) alternative = object;
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) walk_tree(g_mime_multipart_get_part(multipart, i), alternative, walk);
        return;
    }
    visit(object, alternative, walk);
}

// The shown bodies: each segment in its plain form and in its HTML form, converted from the
// other where the message has only one, joined in message order.
// The segments are used up: a large body is moved, not copied, where it can be.
void join_segments(std::vector<Segment>& segments, ParsedMessage& out) {
    if (segments.empty()) return;
    if (segments.size() == 1 && segments[0].text && segments[0].html) {
        out.body_text = std::move(segments[0].text);
        out.body_html = std::move(segments[0].html);
        return;
    }
    std::string text;
    std::string html;
    const auto append = [](std::string& to, std::string&& piece) {
        if (to.empty()) {
            to = std::move(piece);
        } else {
            to += piece;
        }
    };
    for (Segment& segment : segments) {
        if (!text.empty()) {
            if (text.back() != '\n') text += '\n';
            text += '\n';
            html += "\n<hr>\n";
        }
        if (!segment.html) segment.html = text_to_html(*segment.text);
        if (!segment.text) segment.text = html_to_text(*segment.html);
        append(html, std::move(*segment.html));
        segment.html.reset();
        append(text, std::move(*segment.text));
        segment.text.reset();
    }
    out.body_text = std::move(text);
    out.body_html = std::move(html);
}

bool is_block(const char* name) {
    static const char* const kBlocks[] = {
        "p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "table", "ul", "ol",
        "blockquote", "pre", "hr", "section", "article", "header", "footer", "dd", "dt", "dl",
        "address", "form", "fieldset", "nav", "aside", "main", "figure", "center", "body"};
    for (const char* b : kBlocks)
        if (g_ascii_strcasecmp(name, b) == 0) return true;
    return false;
}

bool is_dropped(const char* name) {
    return g_ascii_strcasecmp(name, "script") == 0 || g_ascii_strcasecmp(name, "style") == 0 ||
           g_ascii_strcasecmp(name, "head") == 0 || g_ascii_strcasecmp(name, "title") == 0 ||
           g_ascii_strcasecmp(name, "noscript") == 0 || g_ascii_strcasecmp(name, "template") == 0;
}

void newline(std::string& out) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.back() != '\n') out += '\n';
}

// RFC 2046 allows 70 characters; GMime finds no boundary line longer than its read buffer.
constexpr std::size_t kLongestBoundary = 70;

void long_boundaries_without_parts(GMimeObject* object, std::vector<std::string>& out) {
    if (!GMIME_IS_MULTIPART(object)) return;
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    const char* boundary = g_mime_multipart_get_boundary(multipart);
    if (count == 0 && boundary && std::strlen(boundary) > kLongestBoundary) out.emplace_back(boundary);
    for (int i = 0; i < count; ++i) {
        long_boundaries_without_parts(g_mime_multipart_get_part(multipart, i), out);
    }
}

// The message's bytes with every boundary that is too long for the parser (and so left its
// multipart empty) replaced by a short one that the message does not hold; empty when there is
// none.
std::string with_short_boundaries(GMimeMessage* message, const GByteArray* array) {
    std::vector<std::string> long_ones;
    if (GMimeObject* root = g_mime_message_get_mime_part(message)) {
        long_boundaries_without_parts(root, long_ones);
    }
    if (long_ones.empty()) return {};
    std::string bytes(reinterpret_cast<const char*>(array->data), array->len);
    for (std::size_t n = 0; n < long_ones.size(); ++n) {
        std::string short_one = "short-boundary-" + std::to_string(n);
        while (bytes.find(short_one) != std::string::npos) short_one += '_';
        const std::string& long_one = long_ones[n];
        std::string replaced;
        replaced.reserve(bytes.size());
        std::size_t from = 0;
        for (std::size_t at; (at = bytes.find(long_one, from)) != std::string::npos; from = at + long_one.size()) {
            replaced.append(bytes, from, at - from);
            replaced += short_one;
        }
        replaced.append(bytes, from, std::string::npos);
        bytes = std::move(replaced);
    }
    return bytes;
}

}  // namespace

std::optional<ParsedMessage> parse_message(std::string bytes) {
    init_libraries();
    const MessageRepair repair = repair_for(bytes);
    const std::size_t size = repair.size_after(bytes.size());
    GByteArray* array = g_byte_array_sized_new(static_cast<guint>(size));
    prefer_huge_pages(array->data, size);
    auto append = [array](std::string_view piece) {
        g_byte_array_append(array, reinterpret_cast<const guint8*>(piece.data()),
                            static_cast<guint>(piece.size()));
    };
    const std::string_view all(bytes);
    std::size_t from = 0;
    for (const ByteEdit& edit : repair.edits) {
        append(all.substr(from, edit.at - from));
        append(edit.insert);
        from = edit.at + edit.drop;
    }
    append(all.substr(from));
    std::string().swap(bytes);  // the parser's copy is the only one from here on
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(array));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) {
        // Text that starts with no header at all (a digest's preamble saved on its own): an
        // empty header block in front makes all of it the body.
        g_byte_array_prepend(array, reinterpret_cast<const guint8*>("\n"), 1);
        g_mime_stream_reset(stream.get());
        parser.reset(g_mime_parser_new_with_stream(stream.get()));
        message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
        if (!message) return std::nullopt;
    }

    if (std::string bytes_again = with_short_boundaries(message.get(), array); !bytes_again.empty()) {
        GByteArray* again = g_byte_array_sized_new(static_cast<guint>(bytes_again.size()));
        g_byte_array_append(again, reinterpret_cast<const guint8*>(bytes_again.data()),
                            static_cast<guint>(bytes_again.size()));
        std::string().swap(bytes_again);
        stream.reset(g_mime_stream_mem_new_with_byte_array(again));
        parser.reset(g_mime_parser_new_with_stream(stream.get()));
        if (GMimeMessage* reparsed = g_mime_parser_construct_message(parser.get(), nullptr))
            message.reset(reparsed);
    }

    ParsedMessage out;
    if (const char* id = g_mime_message_get_message_id(message.get()); id && *id)
        out.message_id = charset::utf8_lossy(id);
    Walk walk{&out, {}};
    if (GMimeObject* root = g_mime_message_get_mime_part(message.get())) walk_tree(root, nullptr, walk);
    // The bodies are out: the message and its bytes go before the joining makes more.
    message.reset();
    parser.reset();
    stream.reset();
    join_segments(walk.segments, out);
    return out;
}

std::string text_to_html(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '\r':
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                out += "<br>\n";
                break;
            case '\n': out += "<br>\n"; break;
            default: out += c;
        }
    }
    return out;
}

std::string html_to_text(std::string_view html) {
    init_libraries();
    if (html.empty()) return "";
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                        HTML_PARSE_NOWARNING;
    htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(std::min<std::size_t>(html.size(), INT32_MAX)),
                                    nullptr, "UTF-8", options);
    if (!doc) return "";
    std::string out;
    int pre = 0;
    auto enter = [&](xmlNodePtr n) -> bool {
        if (n->type == XML_ELEMENT_NODE) {
            const char* name = reinterpret_cast<const char*>(n->name);
            if (is_dropped(name)) return false;
            if (g_ascii_strcasecmp(name, "br") == 0) {
                while (!out.empty() && out.back() == ' ') out.pop_back();
                out += '\n';
            } else if (is_block(name)) {
                newline(out);
            }
            if (g_ascii_strcasecmp(name, "pre") == 0) ++pre;
            return n->children != nullptr;
        }
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
            for (const char* p = reinterpret_cast<const char*>(n->content); p && *p; ++p) {
                char c = *p;
                if (!pre && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')) {
                    if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
                } else {
                    out += c;
                }
            }
        }
        return false;
    };
    auto leave = [&](xmlNodePtr n) {
        if (n->type != XML_ELEMENT_NODE) return;
        const char* name = reinterpret_cast<const char*>(n->name);
        if (is_dropped(name)) return;
        if (g_ascii_strcasecmp(name, "pre") == 0) --pre;
        if (is_block(name)) newline(out);
    };
    // Iterative walk: deeply nested mail must not exhaust the stack.
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr node = root;
    while (node) {
        if (enter(node)) {
            node = node->children;
            continue;
        }
        for (;;) {
            leave(node);
            if (node == root) {
                node = nullptr;
                break;
            }
            if (node->next) {
                node = node->next;
                break;
            }
            node = node->parent;
        }
    }
    xmlFreeDoc(doc);

    // Tidy: no trailing blanks on lines, at most one empty line in a row, no outer blank lines.
    std::string tidy;
    tidy.reserve(out.size());
    int newlines = 0;
    for (char c : out) {
        if (c == '\n') {
            while (!tidy.empty() && tidy.back() == ' ') tidy.pop_back();
            if (++newlines <= 2) tidy += '\n';
            continue;
        }
        newlines = 0;
        tidy += c;
    }
    std::size_t first = tidy.find_first_not_of('\n');
    if (first == std::string::npos) return "";
    std::size_t last = tidy.find_last_not_of('\n');
    return tidy.substr(first, last - first + 1);
}

}  // namespace velmorind::mail
