// The outgoing message builder, offline: mailbox parsing, header encoding and folding, the
// MIME body, and that no text can open a header line of its own.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mail/mime/gobject_ptr.hpp"
#include "mail/smtp/message.hpp"

namespace velmorind::mail::smtp_message {
namespace {

using namespace std::chrono_literals;

// ---- reading a built message back with GMime's parser ----

struct Parsed {
    // Holds the message returned by GMime's parser for the lifetime of the Parsed value.
    GPtr<GMimeMessage> message;
    // Raw pointer for GMime calls; it is null when the parser could not build a message.
    GMimeMessage* get() const { return message.get(); }
};

// Reads built bytes back with GMime's own parser. It calls g_mime_init first so a test run alone
// still has GMime set up. The parser and the stream are released once the message is constructed;
// only the message is kept.
Parsed parse(const std::string& bytes) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    Parsed p{GPtr<GMimeMessage>(g_mime_parser_construct_message(parser, nullptr))};
    g_object_unref(parser);
    g_object_unref(stream);
    return p;
}

// Writes the leaf part's content through its data wrapper, which undoes the transfer encoding.
// Tests therefore compare against the original bytes, not the base64 or quoted-printable form.
std::string decoded_content(GMimeObject* object) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, out);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    // Uses the byte array's length rather than a terminator, so NUL bytes in content, such as the
    // all-byte-values attachment, survive.
    std::string s(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(out);
    return s;
}

// Yields "type/subtype" only, without parameters such as charset. The string GMime allocates is
// freed after copying.
std::string content_type(GMimeObject* object) {
    char* s = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object));
    std::string out(s);
    g_free(s);
    return out;
}

// The header block, unfolded: one entry per header field.
std::vector<std::string> header_fields(const std::string& bytes) {
    // Cuts after the first CRLF of the blank line so the last field keeps its own CRLF, which the
    // loop needs to find its end.
    const std::string head = bytes.substr(0, bytes.find("\r\n\r\n") + 2);
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (pos < head.size()) {
        const std::size_t end = head.find("\r\n", pos);
        const std::string line = head.substr(pos, end - pos);
        // A line starting with a space or tab continues the previous field. It is appended without
        // the CRLF but keeps its leading blank, so "To: a@x,\r\n b@y" becomes "To: a@x, b@y".
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !fields.empty())
            fields.back() += line;
        else
            fields.push_back(line);
        // Skips the two characters of the CRLF that ended this line.
        pos = end + 2;
    }
    return fields;
}

// Compares the field start with the name plus a colon, case-insensitively. The colon keeps a name
// from matching a longer field name that starts with it.
bool has_field(const std::string& bytes, const std::string& name) {
    for (const auto& f : header_fields(bytes))
        if (g_ascii_strncasecmp(f.c_str(), (name + ":").c_str(), name.size() + 1) == 0)
            return true;
    return false;
}

// Every line of the message ends in CRLF and no line is longer than 998 characters.
void expect_wire_form(const std::string& bytes) {
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            // Guards the look back at bytes[i - 1], which would be out of range for an LF at the
            // start.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(bytes[i - 1], '\r') << "bare LF at " << i;
            // i - 1 - line_start is the line length without its CRLF. For "ab\r\n", i is 3 and the
            // length is 3 - 1 - 0 = 2.
            EXPECT_LE(i - 1 - line_start, 998u);
            line_start = i + 1;
        } else if (bytes[i] == '\r') {
            // A CR as the very last byte would itself be a bare CR; the assertion stops before
            // reading past the end.
            ASSERT_LT(i + 1, bytes.size());
            EXPECT_EQ(bytes[i + 1], '\n') << "bare CR at " << i;
        }
    }
}

// The fixed time point makes the Date field predictable, and the body's LF line ends are what the
// builder must turn into CRLF.
MessageInput basic_input() {
    MessageInput in;
    in.from = {"", "alice@example.test"};
    in.to = {{"", "bob@example.test"}};
    in.subject = "Hello";
    in.body = "Line one\nLine two\n";
    in.date = std::chrono::system_clock::time_point(1'700'000'000s);
    return in;
}

std::string build(const MessageInput& in) {
    auto r = build_message(in);
    // A failed build is reported with its long form and yields an empty string. The test
    // continues, and its later checks then fail on that empty message.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().long_form());
    return r.ok() ? r.value() : std::string();
}

// ---- mailbox texts ----

TEST(SmtpMailbox, AcceptsBareAddressesAndNamedMailboxes) {
    struct Case {
        const char* text;
        Mailbox expected;
    };
    // Covers surrounding blanks, angle brackets alone, a quoted name containing a comma, a
    // non-ASCII name, an encoded-word name that must come back decoded, and an internationalized
    // domain that must come back in its ASCII xn-- form.
    const Case cases[] = {
        {"bob@example.test", {"", "bob@example.test"}},
        {"  bob@example.test  ", {"", "bob@example.test"}},
        {"<bob@example.test>", {"", "bob@example.test"}},
        {"Bob <bob@example.test>", {"Bob", "bob@example.test"}},
        {"\"Bob, Jr.\" <bob@example.test>", {"Bob, Jr.", "bob@example.test"}},
        {"홍길동 <hong@example.test>", {"홍길동", "hong@example.test"}},
        {"=?UTF-8?B?7ZmN6ri464+Z?= <hong@example.test>", {"홍길동", "hong@example.test"}},
        {"user@münchen.de", {"", "user@xn--mnchen-3ya.de"}},
        // Line breaks count as blanks, so they can never reach a header.
        {"\"Evil\r\nX-Injected: yes\" <bob@example.test>",
         {"Evil  X-Injected: yes", "bob@example.test"}},
    };
    for (const auto& c : cases) {
        auto m = parse_mailbox(c.text);
        ASSERT_TRUE(m.has_value()) << c.text;
        EXPECT_EQ(*m, c.expected) << c.text;
    }
}

TEST(SmtpMailbox, RejectsWhatIsNotOneMailbox) {
    for (const std::string text : {"", "   ", "not an address", "bob", "@example.test", "bob@",
                                   "a@example.test, b@example.test", "a@example.test b",
                                   "Bob <bob@example.test> junk", "<bob@example.test",
                                   "group: a@example.test;", "bob@example.test\x01",
                                   "Evil\r\nX-Injected: yes <bob@example.test>", "a@b..test",
                                   "이름 없는 주소"}) {
        // Refuses empty or blank text, missing local part or domain, two mailboxes, trailing text,
        // an unclosed bracket, a group, a control byte, a line break outside quotes, an empty
        // domain label, and a name with no address.
        EXPECT_FALSE(parse_mailbox(text).has_value()) << text;
    }
    // Longer than an SMTP path may be: no server takes it, and it would make an over-long
    // header line.
    EXPECT_FALSE(parse_mailbox(std::string(2000, 'a') + "@example.test").has_value());
    EXPECT_FALSE(parse_mailbox(std::string(242, 'a') + "@example.test").has_value());
    EXPECT_TRUE(parse_mailbox(std::string(64, 'a') + "@example.test").has_value());
}

// ---- header texts ----

TEST(SmtpHeaderText, PlainAsciiStaysAsItIs) {
    EXPECT_EQ(encode_unstructured("Hello world", 9), "Hello world");
    EXPECT_EQ(encode_unstructured("", 9), "");
    EXPECT_EQ(encode_unstructured("a  b", 9), "a  b");
}

// Builds "word0 word1 … word39 end". Unfolding removes only the CRLF and keeps the blank after it,
// so equality with the input shows folds are made only before existing blanks.
TEST(SmtpHeaderText, LongAsciiFoldsAndUnfoldsToTheSameText) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "word" + std::to_string(i) + " ";
    text += "end";
    const std::string folded = encode_unstructured(text, 9);
    std::string unfolded;
    std::size_t col = 9, longest = 0;
    for (std::size_t i = 0; i < folded.size(); ++i) {
        // Skips both CR and LF, the explicit ++i plus the loop's own. The column restarts at 0
        // because the continuation line's blank is counted as new text.
        if (folded.compare(i, 2, "\r\n") == 0) {
            longest = std::max(longest, col);
            col = 0;
            ++i;
            continue;
        }
        unfolded += folded[i];
        ++col;
    }
    EXPECT_EQ(unfolded, text);
    EXPECT_LE(std::max(longest, col), 78u);
    // The text is long enough that at least one fold must appear.
    EXPECT_NE(folded.find("\r\n "), std::string::npos);
}

// Besides non-ASCII text, plain text that looks like an encoded word and text with a tab are also
// expected to be encoded. Otherwise a reader would decode the lookalike, or meet a raw tab.
TEST(SmtpHeaderText, NonAsciiAndLookalikesBecomeUtf8BWords) {
    g_mime_init();  // the decoder below needs it, also when this test runs alone
    const std::string korean = "안녕하세요, 오늘 회의 자료를 보내 드립니다. 확인 부탁드립니다.";
    for (const std::string& text :
         {korean, std::string("café"), std::string("=?UTF-8?B?SGk=?="), std::string("tab\there")}) {
        const std::string encoded = encode_unstructured(text, 9);
        EXPECT_EQ(encoded.rfind("=?UTF-8?B?", 0), 0u) << encoded;
        // Every word stands alone within 75 characters and decodes to whole characters.
        std::size_t pos = 0;
        while (pos < encoded.size()) {
            // Folded lines are joined by CRLF and a space; pos = end + 3 steps over all three
            // characters.
            std::size_t end = encoded.find("\r\n ", pos);
            if (end == std::string::npos) end = encoded.size();
            std::string line = encoded.substr(pos, end - pos);
            std::size_t w = 0;
            // Each blank-separated word must fit in 75 characters and decode on its own to valid
            // UTF-8, so no multi-byte character is split across two words.
            while (w < line.size()) {
                std::size_t sp = line.find(' ', w);
                if (sp == std::string::npos) sp = line.size();
                const std::string word = line.substr(w, sp - w);
                EXPECT_LE(word.size(), 75u);
                char* decoded = g_mime_utils_header_decode_text(nullptr, word.c_str());
                EXPECT_TRUE(g_utf8_validate(decoded, -1, nullptr)) << word;
                g_free(decoded);
                w = sp + 1;
            }
            pos = end + 3;
        }
        // Decoding the whole folded value must give back exactly the original text.
        char* decoded = g_mime_utils_header_decode_text(nullptr, encoded.c_str());
        EXPECT_EQ(std::string(decoded), text);
        g_free(decoded);
    }
}

TEST(SmtpHeaderText, LineBreaksBecomeBlanks) {
    // Each CR and each LF becomes one blank, so CRLF gives two blanks and "a\nb\rc" gives "a b c".
    EXPECT_EQ(encode_unstructured("hi\r\nX-Injected: yes", 9), "hi  X-Injected: yes");
    EXPECT_EQ(encode_unstructured("a\nb\rc", 9), "a b c");
}

TEST(SmtpHeaderText, DateIsUtcWithZeroOffset) {
    using std::chrono::system_clock;
    EXPECT_EQ(format_date(system_clock::time_point(0s)), "Thu, 01 Jan 1970 00:00:00 +0000");
    EXPECT_EQ(format_date(system_clock::time_point(1'700'000'000s)),
              "Tue, 14 Nov 2023 22:13:20 +0000");
    EXPECT_EQ(format_date(system_clock::time_point(951'782'400s)),  // leap day
              "Tue, 29 Feb 2000 00:00:00 +0000");
}

TEST(SmtpHeaderText, LineEndsBecomeCrlf) {
    // Lone LF and lone CR each become CRLF, an existing CRLF is kept, and a missing final line end
    // is added. For example, "a\r\r\n" is a lone CR then a CRLF, so it gives "a\r\n\r\n"; empty
    // input gives a single CRLF.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\r\n"},           {"a", "a\r\n"},          {"a\n", "a\r\n"},
        {"a\r\n", "a\r\n"},     {"a\rb", "a\r\nb\r\n"},  {"a\n\nb", "a\r\n\r\nb\r\n"},
        {"a\r\r\n", "a\r\n\r\n"}, {"\n.\n", "\r\n.\r\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(canonicalize_crlf(in), out) << in;
}

// ---- whole messages ----

TEST(SmtpBuild, PlainMessageHasTheHeadersAndNoMore) {
    auto in = basic_input();
    // A named mailbox is written quoted with angle brackets, while an address with an empty name
    // is written bare, as the expected To field shows.
    in.to.push_back({"Carol Kim", "carol@example.test"});
    const std::string bytes = build(in);
    expect_wire_form(bytes);
    const auto fields = header_fields(bytes);
    EXPECT_NE(std::find(fields.begin(), fields.end(), "From: alice@example.test"), fields.end());
    EXPECT_NE(std::find(fields.begin(), fields.end(),
                        "To: bob@example.test, \"Carol Kim\" <carol@example.test>"),
              fields.end());
    EXPECT_NE(std::find(fields.begin(), fields.end(), "Subject: Hello"), fields.end());
    EXPECT_NE(std::find(fields.begin(), fields.end(), "Date: Tue, 14 Nov 2023 22:13:20 +0000"),
              fields.end());
    EXPECT_NE(std::find(fields.begin(), fields.end(), "MIME-Version: 1.0"), fields.end());
    EXPECT_NE(std::find(fields.begin(), fields.end(), "Content-Type: text/plain; charset=utf-8"),
              fields.end());
    // The builder adds no Message-ID, never writes a Bcc field, and omits Cc when there are no cc
    // recipients.
    for (const char* absent : {"Message-ID", "Bcc", "Cc"})
        EXPECT_FALSE(has_field(bytes, absent)) << absent;

    auto parsed = parse(bytes);
    ASSERT_TRUE(parsed.get());
    GMimeObject* body = g_mime_message_get_mime_part(parsed.get());
    EXPECT_EQ(content_type(body), "text/plain");
    // The LF line ends of the input body arrive as CRLF after decoding.
    EXPECT_EQ(decoded_content(body), "Line one\r\nLine two\r\n");
}

TEST(SmtpBuild, HtmlBodyAndCcHeader) {
    auto in = basic_input();
    in.is_html = true;
    in.body = "<p>안녕</p>";
    in.cc = {{"", "carol@example.test"}, {"다윗", "dave@sample.test"}};
    const std::string bytes = build(in);
    expect_wire_form(bytes);
    EXPECT_TRUE(has_field(bytes, "Cc"));
    auto parsed = parse(bytes);
    GMimeObject* body = g_mime_message_get_mime_part(parsed.get());
    EXPECT_EQ(content_type(body), "text/html");
    // The charset parameter must be exactly "utf-8", also for an HTML body.
    EXPECT_STREQ(g_mime_object_get_content_type_parameter(body, "charset"), "utf-8");
    EXPECT_EQ(decoded_content(body), "<p>안녕</p>");
    InternetAddressList* cc = g_mime_message_get_cc(parsed.get());
    ASSERT_EQ(internet_address_list_length(cc), 2);
    EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(cc, 1)), "다윗");
}

// No line of the message may pass 998 characters, whatever the body holds.
TEST(SmtpBuild, BodiesOfEveryKindKeepLinesShort) {
    // Covers one over-long line, a long line between short ones, a long line ending in multi-byte
    // text, an embedded NUL (the length argument keeps it), and an empty body.
    const std::string bodies[] = {
        std::string(5000, 'a'),
        "short\n" + std::string(2000, 'x') + "\nend",
        std::string(3000, 'z') + "한글",
        std::string("nul\0byte", 8),
        "",
    };
    for (const auto& body : bodies) {
        for (const bool html : {false, true}) {
            auto in = basic_input();
            in.body = body;
            in.is_html = html;
            const std::string bytes = build(in);
            expect_wire_form(bytes);
            auto parsed = parse(bytes);
            // The line end that closes the message may join a body that had none.
            const std::string decoded =
                decoded_content(g_mime_message_get_mime_part(parsed.get()));
            // The reference is the given body with its line ends turned into CRLF, the form the
            // builder is expected to send.
            const std::string expected = crlf_line_ends(body);
            EXPECT_TRUE(decoded == expected || decoded == expected + "\r\n")
                << body.substr(0, 20) << " html=" << html;
        }
    }
}

TEST(SmtpBuild, EmptySubjectStillHasTheHeader) {
    auto in = basic_input();
    in.subject = "";
    const std::string bytes = build(in);
    // Searching with the CRLF on both sides shows the field is a whole line with nothing after its
    // colon.
    EXPECT_NE(bytes.find("\r\nSubject:\r\n"), std::string::npos);
}

TEST(SmtpBuild, KoreanHeadersAreEncodedWords) {
    auto in = basic_input();
    in.subject = "회의 자료 — 2분기 결과 보고서 (최종본) 및 다음 주 일정 안내";
    in.from = {"김철수", "alice@example.test"};
    const std::string bytes = build(in);
    expect_wire_form(bytes);
    const std::string head = bytes.substr(0, bytes.find("\r\n\r\n"));
    // The header block must be pure 7-bit ASCII; all non-ASCII text goes into encoded words.
    for (unsigned char c : head) ASSERT_LT(c, 0x80) << "8-bit byte in the header block";
    EXPECT_NE(head.find("Subject: =?UTF-8?B?"), std::string::npos);
    // Only B encoding is expected; no Q-encoded word may appear.
    EXPECT_EQ(head.find("?Q?"), std::string::npos);
    auto parsed = parse(bytes);
    EXPECT_EQ(std::string(g_mime_message_get_subject(parsed.get())), in.subject);
    InternetAddressList* from = g_mime_message_get_from(parsed.get());
    EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(from, 0)), "김철수");
}

TEST(SmtpBuild, AttachmentsArriveByteExact) {
    auto in = basic_input();
    std::vector<std::uint8_t> all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<std::uint8_t>(i));
    const std::string dotted = "a\n.\r\n..\rb";
    // Covers every byte value, text whose lines start with dots, an invalid media type, empty
    // data, a long non-ASCII file name, and a name holding quotes, a semicolon and a backslash.
    const std::vector<OutgoingAttachment> attachments = {
        {"bytes.bin", "application/octet-stream", all_bytes},
        {"notes.txt", "text/plain; charset=euc-kr", {dotted.begin(), dotted.end()}},
        {"보고서 최종.pdf", "not a media type", {1, 2, 3}},
        {"empty.dat", "image/png", {}},
        // Long non-ASCII names are split over continuation lines; quotes and semicolons
        // stay inside the parameter.
        {"분기별 매출 보고서와 다음 해 사업 계획 초안 및 검토 의견 모음 (최종 확정본) 2026년.xlsx",
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {9}},
        {"say \"hi\"; name=evil.exe \\ x.txt", "text/plain", {'y'}},
    };
    in.attachments = attachments;
    const std::string bytes = build(in);
    expect_wire_form(bytes);
    EXPECT_TRUE(has_field(bytes, "MIME-Version"));

    auto parsed = parse(bytes);
    GMimeObject* top = g_mime_message_get_mime_part(parsed.get());
    ASSERT_TRUE(GMIME_IS_MULTIPART(top));
    EXPECT_EQ(content_type(top), "multipart/mixed");
    GMimeMultipart* mixed = GMIME_MULTIPART(top);
    // Seven parts: the text body first, then the six attachments in the order given.
    ASSERT_EQ(g_mime_multipart_get_count(mixed), 7);
    GMimeObject* body = g_mime_multipart_get_part(mixed, 0);
    EXPECT_EQ(content_type(body), "text/plain");
    EXPECT_EQ(decoded_content(body), "Line one\r\nLine two\r\n");

    const char* expected_types[] = {
        "application/octet-stream", "text/plain", "application/octet-stream", "image/png",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "text/plain"};
    for (int i = 0; i < 6; ++i) {
        // Attachment i is part i + 1 because part 0 is the body.
        GMimeObject* part = g_mime_multipart_get_part(mixed, i + 1);
        const auto& a = in.attachments[i];
        EXPECT_EQ(content_type(part), expected_types[i]);
        EXPECT_TRUE(g_mime_part_is_attachment(GMIME_PART(part)));
        EXPECT_EQ(std::string(g_mime_part_get_filename(GMIME_PART(part))), a.filename);
        EXPECT_EQ(decoded_content(part), std::string(a.data.begin(), a.data.end())) << i;
    }
    // Part 2 is notes.txt, whose charset parameter must survive alongside its media type.
    EXPECT_STREQ(g_mime_object_get_content_type_parameter(g_mime_multipart_get_part(mixed, 2),
                                                          "charset"),
                 "euc-kr");
}

TEST(SmtpBuild, AttachmentMediaTypes) {
    // The builder is expected to drop parameters and blanks, and to fall back to
    // application/octet-stream for anything malformed or holding a line break. The comparison
    // ignores case, so whether a type is lowered is left open.
    const std::pair<const char*, const char*> cases[] = {
        {"image/png", "image/png"},
        {" text/plain ; charset=utf-8", "text/plain"},
        {"APPLICATION/PDF", "application/pdf"},
        {"not a media type", "application/octet-stream"},
        {"not/a type at all", "application/octet-stream"},
        {"text/", "application/octet-stream"},
        {"/plain", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"text/plain\r\nX-Injected: yes", "application/octet-stream"},
    };
    for (const auto& [given, expected] : cases) {
        auto in = basic_input();
        const std::vector<OutgoingAttachment> attachments = {{"f", given, {'x'}}};
        in.attachments = attachments;
        auto parsed = parse(build(in));
        GMimeObject* part =
            g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(parsed.get())), 1);
        EXPECT_EQ(g_ascii_strcasecmp(content_type(part).c_str(), expected), 0)
            << given << " gave " << content_type(part);
    }
}

// A subject, display name or file name holding CR/LF never opens a header line.
TEST(SmtpBuild, NoTextCanOpenAHeaderLine) {
    // Line breaks are tried in every text slot: subject, an encoded-word display name, a quoted
    // display name, a file name, and a media-type parameter.
    auto in = basic_input();
    in.subject = "hi\r\nX-Injected: subject";
    // An encoded word can carry a line break past the parser into the display name.
    auto to = parse_mailbox("=?UTF-8?B?RXZpbA0KWC1JbmplY3RlZDogbmFtZQ==?= <bob@example.test>");
    auto cc = parse_mailbox("\"Evil\r\nX-Injected: quoted\" <carol@example.test>");
    ASSERT_TRUE(to && cc);
    EXPECT_EQ(to->name, "Evil\r\nX-Injected: name");
    in.to = {*to};
    in.cc = {*cc};
    const std::vector<OutgoingAttachment> attachments = {
        {"a\r\nX-Injected: file.txt", "text/plain; name=\"x\r\nX-Injected: t\"", {'x'}}};
    in.attachments = attachments;
    const std::string bytes = build(in);
    expect_wire_form(bytes);
    // No LF anywhere in the bytes may be followed by the injected field name.
    EXPECT_EQ(bytes.find("\nX-Injected"), std::string::npos) << bytes;
    auto parsed = parse(bytes);
    EXPECT_EQ(std::string(g_mime_message_get_subject(parsed.get())), "hi  X-Injected: subject");
    EXPECT_EQ(g_mime_object_get_header(GMIME_OBJECT(parsed.get()), "X-Injected"), nullptr);
    GMimeObject* part = g_mime_multipart_get_part(
        GMIME_MULTIPART(g_mime_message_get_mime_part(parsed.get())), 1);
    // The file name's CR and LF become two blanks, and the media type holding a line break falls
    // back to application/octet-stream.
    EXPECT_EQ(std::string(g_mime_part_get_filename(GMIME_PART(part))), "a  X-Injected: file.txt");
    EXPECT_EQ(content_type(part), "application/octet-stream");
}

TEST(SmtpBuild, LongRecipientListIsFolded) {
    auto in = basic_input();
    in.to.clear();
    // Thirty named, non-ASCII recipients make the To field far longer than one line, forcing folds
    // between them.
    for (int i = 0; i < 30; ++i)
        in.to.push_back({"사용자 " + std::to_string(i), "user" + std::to_string(i) + "@example.test"});
    const std::string bytes = build(in);
    expect_wire_form(bytes);
    const std::string head = bytes.substr(0, bytes.find("\r\n\r\n") + 2);
    std::size_t pos = 0;
    while (pos < head.size()) {
        const std::size_t end = head.find("\r\n", pos);
        // end - pos is the header line length without its CRLF; every line must fit in 78.
        EXPECT_LE(end - pos, 78u) << head.substr(pos, end - pos);
        pos = end + 2;
    }
    auto parsed = parse(bytes);
    InternetAddressList* to = g_mime_message_get_to(parsed.get());
    ASSERT_EQ(internet_address_list_length(to), 30);
    EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(to, 29)),
                 "사용자 29");
}

// A display name of any kind comes back from a real parser as the same mailbox, and the
// header lines stay within their limits: 76 characters on a line that holds an encoded word
// (RFC 2047), 998 on any line.
TEST(SmtpBuild, DisplayNamesRoundTripThroughAParser) {
    // Covers names that need quoting, escaping, encoding or a mix of these, names that look like
    // an encoded word or address syntax, a name too long to quote on one line, and long names that
    // must fold.
    std::vector<std::string> names = {
        "Bob, Jr.",
        "He said \"hi\"",
        "back\\slash \\\"both\\\"",
        "홍길동",
        "김 \"철수\", 부장 <팀장>",
        "=?UTF-8?B?SGk=?= lookalike",
        "spaced  out",
        "(not a comment) <x@y>; group:",
        std::string(600, '"'),   // every character escaped: too long to quote on one line
        std::string(950, 'a'),
        "가나다라마바사아자차카타파하" + std::string("가나다라마바사아자차카타파하") +
            "가나다라마바사아자차카타파하",
        "Ünïcødé mixed with ASCII and a very long tail that has to fold somewhere",
    };
    // Plain names of every width before a Korean one move the encoded words across every
    // column at which a line can end.
    for (int width = 1; width <= 40; ++width) {
        names.push_back(std::string(width, 'w'));
        names.push_back("이름" + std::to_string(width));
    }

    auto in = basic_input();
    in.to.clear();
    for (std::size_t i = 0; i < names.size(); ++i)
        in.to.push_back({names[i], "user" + std::to_string(i) + "@example.test"});
    // Cc reuses the same names. From takes names[4], the one mixing quotes, a comma, angle
    // brackets and Korean text.
    in.cc = in.to;
    in.from = {names[4], "alice@example.test"};
    const std::string bytes = build(in);
    expect_wire_form(bytes);

    const std::string head = bytes.substr(0, bytes.find("\r\n\r\n") + 2);
    for (std::size_t pos = 0; pos < head.size();) {
        const std::size_t end = head.find("\r\n", pos);
        const std::string line = head.substr(pos, end - pos);
        // Only lines holding an encoded word are held to 76; every other line is held to 998 by
        // expect_wire_form.
        if (line.find("=?") != std::string::npos) {
            EXPECT_LE(line.size(), 76u) << line;
        }
        pos = end + 2;
    }

    auto parsed = parse(bytes);
    ASSERT_TRUE(parsed.get());
    for (InternetAddressList* list :
         {g_mime_message_get_to(parsed.get()), g_mime_message_get_cc(parsed.get())}) {
        ASSERT_EQ(internet_address_list_length(list), static_cast<int>(names.size()));
        for (std::size_t i = 0; i < names.size(); ++i) {
            InternetAddress* a = internet_address_list_get_address(list, static_cast<int>(i));
            ASSERT_TRUE(INTERNET_ADDRESS_IS_MAILBOX(a)) << names[i];
            const char* name = internet_address_get_name(a);
            // A mailbox with no name reads back as null, which is taken as "".
            EXPECT_EQ(std::string(name ? name : ""), names[i]);
            EXPECT_STREQ(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)),
                         in.to[i].address.c_str());
        }
    }
    InternetAddressList* from = g_mime_message_get_from(parsed.get());
    EXPECT_STREQ(internet_address_get_name(internet_address_list_get_address(from, 0)),
                 names[4].c_str());
}

// A part of a composite type may not be base64 (RFC 2045, 2046), and a reader would take its
// contents for MIME structure: such an attachment is sent as application/octet-stream so
// that its bytes arrive as they were given.
TEST(SmtpBuild, CompositeMediaTypesKeepTheBytes) {
    // The data is shaped like a multipart body with boundary x. Sent under a composite type, a
    // reader would split it into parts instead of keeping the bytes.
    const std::string data = "--x\r\nContent-Type: text/plain\r\n\r\nhidden\r\n--x--\r\n";
    for (const char* type : {"multipart/mixed; boundary=x", "multipart/alternative",
                             "message/rfc822", "MESSAGE/partial; id=1"}) {
        auto in = basic_input();
        const std::vector<OutgoingAttachment> attachments = {
            {"a.eml", type, {data.begin(), data.end()}}, {"b.bin", "image/png", {1, 2}}};
        in.attachments = attachments;
        const std::string bytes = build(in);
        expect_wire_form(bytes);
        auto parsed = parse(bytes);
        GMimeObject* top = g_mime_message_get_mime_part(parsed.get());
        ASSERT_TRUE(GMIME_IS_MULTIPART(top)) << type;
        GMimeMultipart* mixed = GMIME_MULTIPART(top);
        // Three parts, body plus two attachments. Seeing the second attachment as its own part
        // shows the first did not absorb it.
        ASSERT_EQ(g_mime_multipart_get_count(mixed), 3) << type;
        GMimeObject* part = g_mime_multipart_get_part(mixed, 1);
        // The first attachment must be a leaf part, not parsed into a multipart or an embedded
        // message.
        ASSERT_TRUE(GMIME_IS_PART(part)) << type;
        EXPECT_EQ(content_type(part), "application/octet-stream") << type;
        EXPECT_EQ(std::string(g_mime_part_get_filename(GMIME_PART(part))), "a.eml");
        EXPECT_EQ(decoded_content(part), data) << type;
    }
}

}  // namespace
}  // namespace velmorind::mail::smtp_message
