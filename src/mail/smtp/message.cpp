#include "mail/smtp/message.hpp"
#include "mail/mime/gmime_init.hpp"
#include "mail/ascii.hpp"
#include "mail/base64.hpp"
#include "mail/mime/gobject_ptr.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

namespace velmorind::mail::smtp_message {
namespace {

// The folding width: RFC 2047 allows a line that holds an encoded word 76 characters.
constexpr std::size_t kLineWidth = 76;
// Input bytes per encoded word: "=?UTF-8?B?" + 52 base64 characters + "?=" is 64 wide, so a
// word fits on a line after "Subject: " and after a fold.
constexpr std::size_t kWordBytes = 39;
// Longest plain piece that may stand on a line of its own (the hard limit is 998).
constexpr std::size_t kMaxPlainPiece = 900;
// Longest line of a message, without its CRLF (RFC 5322).
constexpr std::size_t kMaxLine = 998;

// Header texts may not carry line breaks or other control characters (a tab aside): each
// becomes a blank, so no text can open a header line.
std::string flatten(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c != '\t' && ascii::is_control(c)) c = ' ';
    return out;
}

bool is_plain_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return text.find("=?") == std::string_view::npos;
}

bool is_char_start(std::string_view text, std::size_t i) {
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80;
}

// RFC 2047 B words in UTF-8, each cut at a character boundary so every word decodes alone.
// Where it can, a word other than the last holds a multiple of three bytes: some decoders
// (GMime among them) join adjacent words before decoding and lose what follows a word
// that ends in "=" padding.
std::vector<std::string> encoded_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.size();
        if (end - pos > kWordBytes) {
            std::size_t best = 0, unpadded = 0;
            for (std::size_t b = pos + 1; b <= pos + kWordBytes; ++b) {
                if (!is_char_start(text, b)) continue;
                best = b;
                if ((b - pos) % 3 == 0) unpadded = b;
            }
            // No boundary at all means the text is not UTF-8: cut anywhere.
            end = unpadded ? unpadded : best ? best : pos + kWordBytes;
        }
        words.push_back("=?UTF-8?B?" + base64::encode(text.substr(pos, end - pos)) + "?=");
        pos = end;
    }
    return words;
}

// Joins pieces with single blanks, turning a blank into CRLF + blank where the line would
// grow past the width. Unfolding (removing the CRLF) gives back the joined text.
std::string fold(const std::vector<std::string>& pieces, std::size_t used) {
    std::string out;
    std::size_t col = used;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        if (i > 0) {
            // Never fold before an empty piece: that would leave a line of blanks only.
            if (!p.empty() && col + 1 + p.size() > kLineWidth && col > 1) {
                out += "\r\n ";
                col = 1;
            } else {
                out += ' ';
                ++col;
            }
        }
        out += p;
        col += p.size();
    }
    return out;
}

std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t blank = text.find(' ', start);
        pieces.emplace_back(text.substr(start, blank - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    return pieces;
}

bool pieces_fit(const std::vector<std::string>& pieces) {
    for (const auto& p : pieces)
        if (p.size() > kMaxPlainPiece) return false;
    return true;
}

// The pieces of one mailbox in an address list: display name, then "<address>".
void mailbox_pieces(const Mailbox& m, std::vector<std::string>& pieces) {
    const std::string name = flatten(m.name);
    if (name.empty()) {
        pieces.push_back(m.address);
        return;
    }
    std::string quoted;
    if (is_plain_ascii(name)) {
        quoted = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    // A quoted string stays on one line: one too long for a line goes into encoded words.
    if (!quoted.empty() && quoted.size() <= kMaxPlainPiece) {
        pieces.push_back(std::move(quoted));
    } else {
        for (auto& w : encoded_words(name)) pieces.push_back(std::move(w));
    }
    pieces.push_back("<" + m.address + ">");
}

std::string address_header(std::string_view name, const std::vector<Mailbox>& list) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < list.size(); ++i) {
        mailbox_pieces(list[i], pieces);
        if (i + 1 < list.size()) pieces.back() += ',';
    }
    std::string line(name);
    line += ": ";
    line += fold(pieces, name.size() + 2);
    line += "\r\n";
    return line;
}

// An address longer than an SMTP path allows (RFC 5321) is refused by every server.
constexpr std::size_t kMaxAddress = 254;

bool valid_address(std::string_view a) {
    if (a.size() > kMaxAddress) return false;
    for (unsigned char c : a)
        if (c <= 0x20 || c >= 0x7f || c == '<' || c == '>' || c == ',') return false;
    const std::size_t at = a.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
    const std::string_view domain = a.substr(at + 1);
    if (domain.front() == '[') return domain.back() == ']';
    for (unsigned char c : domain)
        if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
    return domain.front() != '.' && domain.back() != '.';
}

bool is_token_char(unsigned char c) {
    return c > 0x20 && c < 0x7f && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

// "type/subtype", then nothing or parameters: GMime alone reads "not/a type at all" as
// not/a and drops the rest.
bool looks_like_media_type(std::string_view text) {
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    auto token = [&] {
        const std::size_t start = i;
        while (i < text.size() && is_token_char(static_cast<unsigned char>(text[i]))) ++i;
        return i > start;
    };
    skip_blanks();
    if (!token() || i >= text.size() || text[i] != '/') return false;
    ++i;
    if (!token()) return false;
    skip_blanks();
    return i == text.size() || text[i] == ';';
}

// The attachment's media type with its parameters, or nullptr when the text is not one that
// a file can be sent as.
GPtr<GMimeContentType> parse_media_type(std::string_view text) {
    if (ascii::has_control(text)) return nullptr;
    if (!looks_like_media_type(text)) return nullptr;
    GMimeParserOptions* options = g_mime_parser_options_new();
    g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    const std::string copy(text);
    GPtr<GMimeContentType> type(g_mime_content_type_parse(options, copy.c_str()));
    g_mime_parser_options_free(options);
    if (!type) return nullptr;
    // GMime answers an unreadable text with application/octet-stream itself; either way the
    // attachment gets that type.
    const char* t = g_mime_content_type_get_media_type(type.get());
    const char* s = g_mime_content_type_get_media_subtype(type.get());
    if (!t || !s || !*t || !*s) return nullptr;
    // A multipart or message part may not be base64 (RFC 2046), and a reader would take the
    // file's bytes for MIME structure: such a file goes as opaque bytes.
    if (g_ascii_strcasecmp(t, "multipart") == 0 || g_ascii_strcasecmp(t, "message") == 0)
        return nullptr;
    return type;
}

GPtr<GMimeDataWrapper> content_of(std::string_view bytes) {
    GPtr<GMimeStream> stream(bytes.empty() ? g_mime_stream_mem_new()
                                           : g_mime_stream_mem_new_with_buffer(bytes.data(),
                                                                               bytes.size()));
    return GPtr<GMimeDataWrapper>(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
}

std::size_t longest_line(std::string_view text) {
    std::size_t longest = 0, start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    return longest;
}

GPtr<GMimePart> text_part(const MessageInput& input) {
    GPtr<GMimePart> part(g_mime_part_new_with_type("text", input.is_html ? "html" : "plain"));
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
    // Text travels in canonical form; base64 keeps the CRLFs, the other encodings write them.
    const std::string body = crlf_line_ends(input.body);
    auto content = content_of(body);
    g_mime_part_set_content(part.get(), content.get());
    g_mime_object_encode(GMIME_OBJECT(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT);
    // GMime leaves plain ASCII as it is even with lines past the 998 characters that a
    // message line may hold (servers then break them): quoted-printable keeps them intact.
    const auto chosen = g_mime_part_get_content_encoding(part.get());
    if ((chosen == GMIME_CONTENT_ENCODING_DEFAULT || chosen == GMIME_CONTENT_ENCODING_7BIT ||
         chosen == GMIME_CONTENT_ENCODING_8BIT) &&
        longest_line(body) > kMaxLine)
        g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    return part;
}

// The header lines of an attachment part (media type, disposition with the file name,
// transfer encoding), each ending in CRLF. The contents are written by append_base64: GMime's
// encoder and newline filter would take most of the send time for a large file.
std::optional<std::string> attachment_headers(const OutgoingAttachment& a) {
    GPtr<GMimePart> part;
    if (auto type = parse_media_type(a.content_type)) {
        part.reset(g_mime_part_new_with_type(g_mime_content_type_get_media_type(type.get()),
                                             g_mime_content_type_get_media_subtype(type.get())));
        GMimeParamList* params = g_mime_content_type_get_parameters(type.get());
        const int n = params ? g_mime_param_list_length(params) : 0;
        for (int i = 0; i < n; ++i) {
            GMimeParam* p = g_mime_param_list_get_parameter_at(params, i);
            g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()),
                                                     g_mime_param_get_name(p),
                                                     g_mime_param_get_value(p));
        }
    } else {
        part.reset(g_mime_part_new_with_type("application", "octet-stream"));
    }
    g_mime_object_set_disposition(GMIME_OBJECT(part.get()), GMIME_DISPOSITION_ATTACHMENT);
    const std::string filename = flatten(a.filename);
    if (!filename.empty()) g_mime_part_set_filename(part.get(), filename.c_str());
    // base64 whatever the type: the bytes arrive exactly as given, line ends included.
    g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
    GMimeFormatOptions* format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    char* headers = g_mime_object_get_headers(GMIME_OBJECT(part.get()), format);
    g_mime_format_options_free(format);
    if (!headers) return std::nullopt;
    std::string out = crlf_line_ends(headers);
    g_free(headers);
    return out;
}

// base64 in lines of 76 characters, each ending in CRLF.
void append_base64(std::string& out, const std::vector<std::uint8_t>& data) {
    constexpr std::size_t kLineBytes = 57;  // 76 characters
    const std::size_t lines = (data.size() + kLineBytes - 1) / kLineBytes;
    const std::size_t start = out.size();
    out.resize(start + base64::encoded_size(data.size()) + 2 * lines);
    char* o = out.data() + start;
    for (std::size_t at = 0; at < data.size(); at += kLineBytes) {
        o = base64::encode(data.data() + at, std::min(data.size() - at, kLineBytes), o);
        *o++ = '\r';
        *o++ = '\n';
    }
}

// A boundary that cannot occur in base64 or quoted-printable text ("=_" is neither).
std::string make_boundary() {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::string b = "=_vm_";
    for (int i = 0; i < 32; ++i) b += kChars[gen() % (sizeof kChars - 1)];
    return b;
}

// The MIME entity (its own headers, an empty line, its contents) with CRLF line ends.
std::optional<std::string> write_entity(GMimeObject* object) {
    GMimeFormatOptions* format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    const gint64 written = g_mime_object_write_to_stream(object, format, stream.get());
    g_mime_format_options_free(format);
    if (written < 0) return std::nullopt;
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace

std::optional<Mailbox> parse_mailbox(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\t')
            cleaned += ' ';
        else if (ascii::is_control(c))
            return std::nullopt;
        else
            cleaned += c;
    }
    ensure_gmime();
    GMimeParserOptions* options = g_mime_parser_options_new();
    g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    GPtr<InternetAddressList> list(internet_address_list_parse(options, cleaned.c_str()));
    g_mime_parser_options_free(options);
    if (!list || internet_address_list_length(list.get()) != 1) return std::nullopt;
    InternetAddress* address = internet_address_list_get_address(list.get(), 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) return std::nullopt;
    const char* addr =
        internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(address));
    if (!addr || !valid_address(addr)) return std::nullopt;
    const char* name = internet_address_get_name(address);
    return Mailbox{name ? name : "", addr};
}

std::string format_date(std::chrono::system_clock::time_point t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string encode_unstructured(std::string_view text, std::size_t used) {
    const std::string flat = flatten(text);
    // What is not printable ASCII (8-bit text, a tab) goes into encoded words, as does text
    // that looks like one.
    if (is_plain_ascii(flat)) {
        auto pieces = split_blanks(flat);
        if (pieces_fit(pieces)) return fold(pieces, used);
    }
    return fold(encoded_words(flat), used);
}

std::string crlf_line_ends(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 32 + 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string ensure_crlf(std::string bytes) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    bool canonical = bytes.size() >= 2 && end[-2] == '\r' && end[-1] == '\n';
    while (canonical && p < end) {
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (!lf) break;
        const auto* cr = static_cast<const char*>(std::memchr(p, '\r', lf - p));
        canonical = cr && cr == lf - 1;  // one CR, right before the LF
        p = lf + 1;
    }
    if (canonical) return bytes;
    return canonicalize_crlf(bytes);
}

std::string canonicalize_crlf(std::string_view bytes) {
    std::string out = crlf_line_ends(bytes);
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    return out;
}

Result<std::string> build_message(const MessageInput& input) {
    ensure_gmime();
    const bool multipart = !input.attachments.empty();
    const char* failure = multipart ? "멀티파트 메시지 생성 실패" : "메시지 생성 실패";

    std::string out;
    std::size_t size_guess = 4096 + input.body.size() * 2;
    for (const auto& a : input.attachments) size_guess += a.data.size() / 57 * 78 + 1024;
    out.reserve(size_guess);

    out += address_header("From", {input.from});
    out += address_header("To", input.to);
    if (!input.cc.empty()) out += address_header("Cc", input.cc);
    const std::string subject = encode_unstructured(input.subject, 9);
    out += subject.empty() ? "Subject:\r\n" : "Subject: " + subject + "\r\n";
    out += "Date: " + format_date(input.date) + "\r\n";
    out += "MIME-Version: 1.0\r\n";

    auto body = text_part(input);
    const auto text = write_entity(GMIME_OBJECT(body.get()));
    if (!text) return MailError::context(failure, "writing the text part to memory failed");
    if (!multipart) {
        out += *text;
        return ensure_crlf(std::move(out));
    }

    std::string boundary = make_boundary();
    while (text->find(boundary) != std::string::npos) boundary = make_boundary();
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    out += "--" + boundary + "\r\n";
    out += *text;
    for (const auto& a : input.attachments) {
        const auto headers = attachment_headers(a);
        if (!headers)
            return MailError::context(failure, "formatting the headers of \"" + a.filename +
                                                   "\" failed");
        // The CRLF before a delimiter belongs to the delimiter, not to the part before it.
        out += "\r\n--" + boundary + "\r\n";
        out += *headers;
        out += "\r\n";
        append_base64(out, a.data);
    }
    out += "\r\n--" + boundary + "--\r\n";
    return ensure_crlf(std::move(out));
}

}  // namespace velmorind::mail::smtp_message
