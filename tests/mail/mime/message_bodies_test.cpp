// What a parsed message shows: bodies in any declared charset, odd Content-Type headers,
// further inline texts, uuencoded files and stray white space before the headers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail/base64.hpp"
#include "mail/mime/message.hpp"

using namespace velmorind::mail;
using namespace std::string_literals;

namespace {

#define REP "\xEF\xBF\xBD"

struct BodyCase {
    const char* what;
    std::string message;
    std::optional<std::string> text;  // body_text, or absent
    std::optional<std::string> html;  // body_html when it matters
};

void expect_bodies(const std::vector<BodyCase>& cases) {
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = parse_message(c.message);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->body_text, c.text);
        if (c.html) {
            EXPECT_EQ(parsed->body_html, c.html);
        }
    }
}

const std::optional<std::string> kAny;

}  // namespace

TEST(MessageBodies, NoCharacterVanishes) {
    expect_bodies({
        {"UTF-8 under us-ascii", "Content-Type: text/plain; charset=us-ascii\r\n\r\n"
                                 "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94 Hello caf\xC3\xA9"s,
         "안녕하세요 Hello café", kAny},
        {"Latin-1 byte under us-ascii", "Content-Type: text/plain; charset=us-ascii\r\n\r\ncaf\xE9"s,
         "caf" REP, kAny},
        {"bad bytes under UTF-8", "Content-Type: text/plain; charset=utf-8\r\n\r\na\xFF" "b"s,
         "a" REP "b", kAny},
        {"windows-1252", "Content-Type: text/plain; charset=windows-1252\r\n\r\n\x93x\x94 \x80"s,
         "“x” €", kAny},
        {"KOI8-R", "Content-Type: text/plain; charset=koi8-r\r\n\r\n\xF0\xD2\xC9\xD7\xC5\xD4"s,
         "Привет", kAny},
        {"ISO-2022-JP", "Content-Type: text/plain; charset=iso-2022-jp\r\n\r\n\x1B$B$3$s\x1B(B"s,
         "こん", kAny},
        {"cp949", "Content-Type: text/plain; charset=cp949\r\n\r\n\xB0\xA1"s, "가", kAny},
        {"a charset only ICU knows by name", "Content-Type: text/plain; charset=cp850\r\n\r\n\x82"s,
         "é", kAny},
        {"a charset by Python's name", "Content-Type: text/plain; charset=eucgb2312_cn\r\n\r\n\xC4\xE3\xBA\xC3"s,
         "你好", kAny},
        {"a charset nobody knows", "Content-Type: text/plain; charset=x-nothing\r\n\r\n\xEC\x95\x88\xE9"s,
         "안" REP, kAny},
    });
}

// RFC 2045 5.2: a Content-Type without subtype, empty or unreadable is text/plain.
TEST(MessageBodies, ContentTypeFallsBackToPlainText) {
    expect_bodies({
        {"no subtype", "Content-Type: text\r\n\r\nbody"s, "body", "body"},
        {"empty", "Content-Type: \r\n\r\nbody"s, "body", "body"},
        {"unreadable", "Content-Type: ;;; garbage\r\n\r\nbody"s, "body", "body"},
        {"slash without subtype", "Content-Type: text/; charset=utf-8\r\n\r\nbody"s, "body", "body"},
        // The whole field is unreadable, parameters too: the RFC's default charset, us-ascii.
        {"no subtype, with charset", "Content-Type: text; charset=iso-8859-2\r\n\r\n\xB1"s, REP, kAny},
    });
}

TEST(MessageBodies, WhiteSpaceBeforeTheHeaders) {
    expect_bodies({
        {"blank line first", "\r\nSubject: a\r\n\r\nbody"s, "body", kAny},
        {"spaces and tabs first", " \t\r\n  \r\nSubject: a\r\n\r\nbody"s, "body", kAny},
        {"bare LF", "\n\nSubject: a\n\nbody"s, "body", kAny},
    });
}

// Inline texts that are not the chosen body and have no file name follow it, in message
// order, in both forms.
TEST(MessageBodies, FurtherInlineTextsAreShown) {
    const std::string mixed =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
        "--b\r\nContent-Type: image/png\r\nContent-Disposition: inline\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\niVBORw==\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nafter <the> picture\r\n"
        "--b\r\nContent-Type: text/html\r\n\r\n<p>footer</p>\r\n"
        "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nfile\r\n"
        "--b--\r\n";
    const std::string alternative_then_footer =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: multipart/alternative; boundary=c\r\n\r\n"
        "--c\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
        "--c\r\nContent-Type: text/html\r\n\r\n<b>hello</b>\r\n"
        "--c--\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\n-- list footer\r\n"
        "--b--\r\n";
    expect_bodies({
        {"after a picture", mixed, "first\n\nafter <the> picture\n\nfooter",
         "first\n<hr>\nafter &lt;the&gt; picture\n<hr>\n<p>footer</p>"},
        {"after an alternative", alternative_then_footer, "hello\n\n-- list footer",
         "<b>hello</b>\n<hr>\n-- list footer"},
    });
    const auto parsed = parse_message(mixed);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->attachments.size(), 2u);  // the picture and the named text file
    EXPECT_EQ(parsed->attachments[1].filename, "a.txt");
}

TEST(MessageBodies, UuencodedAttachments) {
    for (const char* name : {"x-uuencode", "x-uue", "uuencode"}) {
        SCOPED_TRACE(name);
        const std::string message =
            "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
            "--b\r\nContent-Type: text/plain\r\n\r\nsee file\r\n"
            "--b\r\nContent-Type: application/octet-stream; name=f.bin\r\n"
            "Content-Transfer-Encoding: "s + name + "\r\n\r\n"
            "begin 644 f.bin\r\n*:&5L;&\\@=74`_P``\r\n`\r\nend\r\n"
            "--b--\r\n";
        const auto parsed = parse_message(message);
        ASSERT_TRUE(parsed);
        ASSERT_EQ(parsed->attachments.size(), 1u);
        EXPECT_EQ(parsed->attachments[0].data, std::vector<std::uint8_t>({'h', 'e', 'l', 'l', 'o', ' ',
                                                                         'u', 'u', 0x00, 0xFF}));
        EXPECT_EQ(parsed->attachments[0].size, 10u);
    }
}

// A text part and one attachment whose base64 body is `encoded`.
std::optional<ParsedMessage> with_base64_attachment(const std::string& encoded) {
    return parse_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
        "--b\r\nContent-Type: application/octet-stream; name=f\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        encoded + "\r\n--b--\r\n");
}

// A large attachment whose groups straddle line breaks, stray characters and the decoder's
// read boundaries comes out whole.
TEST(MessageBodies, LargeBase64AcrossLinesAndReads) {
    std::vector<std::uint8_t> bytes(300001);
    std::uint32_t x = 12345;
    for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    const std::string encoded =
        base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::string body;
    for (std::size_t i = 0; i < encoded.size(); i += 77) {
        body += encoded.substr(i, 77);
        body += (i / 77) % 13 == 5 ? "*\r\n" : "\r\n";  // lines of 77: no group fits a line
    }
    body.resize(body.size() - 2);  // the last line break is the boundary's
    const auto parsed = with_base64_attachment(body);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->attachments.size(), 1u);
    EXPECT_TRUE(parsed->attachments[0].data == bytes);
}

// Base64 as Python and the common readers take it: a cut-off last group gives its bytes, the
// padding that completes a group ends the data, characters outside the alphabet are skipped.
TEST(MessageBodies, LenientBase64Attachments) {
    const std::pair<std::string, std::vector<std::uint8_t>> cases[] = {
        {"QUJD", {'A', 'B', 'C'}},
        {"QUI", {'A', 'B'}},
        {"QQ", {'A'}},
        {"QQ==\r\n--not-a-boundary-->\r\ntrailing text", {'A'}},
        {"QUI=QUJD", {'A', 'B'}},
        {"Q!U*J\tD", {'A', 'B', 'C'}},
    };
    for (const auto& [encoded, bytes] : cases) {
        SCOPED_TRACE(encoded);
        const auto parsed = with_base64_attachment(encoded);
        ASSERT_TRUE(parsed);
        ASSERT_EQ(parsed->attachments.size(), 1u);
        EXPECT_EQ(parsed->attachments[0].data, bytes);
    }
}

// An attachment's name as its sender meant it: encoded words joined, raw 8-bit names read as
// UTF-8, else as EUC-KR (code page 949), else with U+FFFD.
TEST(MessageBodies, AttachmentNames) {
    struct NameCase {
        const char* what;
        std::string fields;  // the part's Content-Type and Content-Disposition lines
        std::string name;
    };
    const NameCase cases[] = {
        {"two words, folded, in filename=",
         "Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n"
         " filename=\"=?UTF-8?B?67O06rOg7ISc?=\r\n =?UTF-8?B?XzIwMjQueGxzeA==?=\"\r\n",
         "보고서_2024.xlsx"},
        {"three words on one line, in name=",
         "Content-Type: application/octet-stream; name=\"=?UTF-8?B?67O0?= =?UTF-8?B?6rOg?= "
         "=?UTF-8?B?7ISc?=.txt\"\r\n",
         "보고서.txt"},
        {"UTF-8 split mid-character over two words",
         "Content-Type: text/plain; name=\"=?UTF-8?B?67O06g==?= =?UTF-8?B?s6DshJw=?=.txt\"\r\n", "보고서.txt"},
        {"EUC-KR words", "Content-Type: text/plain; name=\"=?EUC-KR?B?x9E=?= =?EUC-KR?B?sds=?=.txt\"\r\n",
         "한글.txt"},
        {"raw UTF-8", "Content-Type: text/plain; name=\"\xED\x95\x9C\xEA\xB8\x80.txt\"\r\n"s, "한글.txt"},
        {"raw EUC-KR", "Content-Type: text/plain; name=\"\xC7\xD1\xB1\xDB.txt\"\r\n"s, "한글.txt"},
        {"raw EUC-KR in filename=",
         "Content-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\xC7\xD1\xB1\xDB.txt\r\n"s,
         "한글.txt"},
        {"raw UTF-8 cut mid-character", "Content-Type: text/plain; name=\"\xED\x95\x9C\xEA\xB8\"\r\n"s,
         "한" REP},
        {"neither UTF-8 nor EUC-KR", "Content-Type: text/plain; name=\"a\xFF\xFE.txt\"\r\n"s,
         "a" REP REP ".txt"},
        {"RFC 2231 stays", "Content-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename*=UTF-8''%ED%95%9C.txt\r\n", "한.txt"},
        {"RFC 2231 continuations stay", "Content-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename*0=\"a b\"; filename*1=\".txt\"\r\n", "a b.txt"},
        {"plain name stays", "Content-Type: application/pdf; name=\"a \\\"q\\\".pdf\"\r\n", "a \"q\".pdf"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = parse_message("Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                                          "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                                          "--b\r\n" + c.fields + "\r\nfile\r\n--b--\r\n");
        ASSERT_TRUE(parsed);
        ASSERT_EQ(parsed->attachments.size(), 1u);
        EXPECT_EQ(parsed->attachments[0].filename, c.name);
    }
}

// The end of the header block as mailers get it wrong: a separator line of blanks only, or no
// separator at all before the first line that is not a header field; and a line of blanks only
// that is no separator but a fold inside the header (RFC 5322 4.2).
TEST(MessageBodies, HeaderEndsWhereTheBodyStarts) {
    expect_bodies({
        {"blanks on the separator line", "Subject: a\r\n  \r\nbody\r\nline 2"s, "body\r\nline 2", kAny},
        {"a tab on the separator line", "Subject: a\r\n\t\r\nbody"s, "body", kAny},
        {"a line of blanks inside a folded field",
         "X-Spam-Report: score 0.1\r\n \r\n\t* 0.1 RULE text\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "dGhlIHRleHQ=\r\n"s,
         "the text", kAny},
        {"a line of blanks before the next field",
         "Subject: a\r\n    \r\nFrom: b@example.test\r\nContent-Type: text/plain; charset=euc-kr\r\n\r\n"
         "\xBE\xC8\xB3\xE7"s,
         "안녕", kAny},
        {"a line of blanks, then the separator", "Subject: a\r\n \r\n\r\nbody"s, "body", kAny},
        {"no separator", "Subject: a\r\nDate: x\r\nHello, world\r\nline 2"s, "Hello, world\r\nline 2", kAny},
        {"folded field, then no separator", "Subject: a\r\n b\r\nHello\r\n"s, "Hello\r\n", kAny},
        {"a field name with a blank before the colon stays a field", "Subject : a\r\n\r\nbody"s, "body", kAny},
        {"an mbox From line first stays", "From a@example.test Mon Jan  1 00:00:00 2024\r\nSubject: a\r\n\r\nbody"s,
         "body", kAny},
    });
}

// A part's header followed straight by its body, with no empty line: the first line that is
// neither a field nor a continuation starts the body; a field's wrap that lost its blank stays
// in the field.
TEST(MessageBodies, PartHeaderFollowedStraightByItsBody) {
    const auto parsed = parse_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\nIn article <1@example.test> bob writes:\r\n> hi\r\n"
        "--b\r\nContent-Type: application/octet-stream;\r\nname=\"f.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\nZmls\r\nZQ==\r\n"
        "--b\r\nContent-Type: text/plain\r\n \r\nContent-Disposition: attachment; filename=t.txt\r\n\r\nnote\r\n"
        "--b--\r\n"s);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->body_text, "In article <1@example.test> bob writes:\r\n> hi");
    ASSERT_EQ(parsed->attachments.size(), 2u);
    EXPECT_EQ(parsed->attachments[0].filename, "f.bin");
    EXPECT_EQ(parsed->attachments[0].data, std::vector<std::uint8_t>({'f', 'i', 'l', 'e'}));
    EXPECT_EQ(parsed->attachments[1].filename, "t.txt");
    EXPECT_EQ(parsed->attachments[1].data, std::vector<std::uint8_t>({'n', 'o', 't', 'e'}));

    // The same in an attached message's own header, and in its parts.
    const auto attached = parse_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
        "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n"
        "Content-Type: multipart/mixed; boundary=c\r\n\r\n"
        "--c\r\nContent-Type: text/plain\r\nIn article <2@example.test> ann writes\r\n--c--\r\n--b--\r\n"s);
    ASSERT_TRUE(attached);
    ASSERT_EQ(attached->attachments.size(), 1u);
    const std::vector<std::uint8_t>& inner = *attached->attachments[0].data;
    EXPECT_NE(std::string(inner.begin(), inner.end()).find("In article <2@example.test> ann writes"), std::string::npos);
}

// Stray NUL bytes in text (a quoted-printable "LinkId=00000000" decodes "=00") keep it text,
// each NUL shown as U+FFFD; bytes that look binary are a file.
TEST(MessageBodies, AStrayNulKeepsTextText) {
    const std::string text(2000, 'x');
    expect_bodies({
        {"quoted-printable =00 in a link",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "see https://example.test/?LinkId=00000000 here"s,
         "see https://example.test/?LinkId" REP "000000 here", kAny},
        {"a quoted NUL in kilobytes of text", "Content-Type: text/plain\r\n\r\n" + text + "\0"s + text + "\0."s,
         text + REP + text + REP ".", kAny},
        {"an HTML part", "Content-Type: text/html\r\n\r\n<p>a\0b</p>"s, "a" REP "b", "<p>a" REP "b</p>"},
        {"UTF-16 text, half NUL bytes", "Content-Type: text/plain; charset=utf-16le\r\n\r\nh\0i\0"s, "hi", kAny},
        {"controls throughout", "Content-Type: text/plain\r\n\r\nab\x01\x02\x03\0cd\x05\x06"s, std::nullopt, kAny},
        {"a PNG", "Content-Type: text/plain\r\n\r\n\x89PNG\r\n\x1A\nIHDR"s, std::nullopt, kAny},
    });
}

// Parts whose bytes are not text (NUL bytes) are files, whatever their label says.
TEST(MessageBodies, BytesThatAreNotTextAreNeverTheBody) {
    const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00\x2c"s;
    const auto parsed = parse_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain; name=photo.txt\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        base64::encode(gif) + "\r\n--b\r\nContent-Type: text/plain\r\n\r\nthe text\r\n--b--\r\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->body_text, "the text");
    ASSERT_EQ(parsed->attachments.size(), 1u);
    EXPECT_EQ(parsed->attachments[0].filename, "photo.txt");
    EXPECT_EQ(parsed->attachments[0].data, std::vector<std::uint8_t>(gif.begin(), gif.end()));

    const auto alone = parse_message("Content-Type: text/plain\r\n\r\nGIF89a\x01\x00\x01\x00"s);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->body_text, std::nullopt);
    ASSERT_EQ(alone->attachments.size(), 1u);
    EXPECT_EQ(alone->attachments[0].filename, "unknown");
    EXPECT_EQ(alone->attachments[0].size, 10u);
}

// The last part keeps exactly its bytes when the closing boundary ends the message without a
// line break, and a boundary of any length is still one.
TEST(MessageBodies, PartsEndAtTheirBoundary) {
    const std::string long_boundary(5000, 'x');
    const struct {
        const char* what;
        std::string boundary;
        const char* end;
    } cases[] = {
        {"closing boundary, no line break", "b", "--"},
        {"closing boundary, line break", "b", "--\r\n"},
        {"a boundary of 5000 characters", long_boundary, "--\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = parse_message(
            "Content-Type: multipart/mixed; boundary=\"" + c.boundary + "\"\r\n\r\n"
            "--" + c.boundary + "\r\nContent-Type: text/plain\r\n\r\nthe text\r\n"
            "--" + c.boundary + "\r\nContent-Type: application/octet-stream; name=f\r\n\r\nfile\r\n"
            "--" + c.boundary + c.end);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->body_text, "the text");
        ASSERT_EQ(parsed->attachments.size(), 1u);
        EXPECT_EQ(parsed->attachments[0].data, std::vector<std::uint8_t>({'f', 'i', 'l', 'e'}));
    }
}

// uuencoded lines whose trailing blanks were stripped in transit are padded, as uudecode does.
TEST(MessageBodies, UuencodedLinesWithoutTheirTrailingBlanks) {
    const auto parsed = parse_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nsee file\r\n"
        "--b\r\nContent-Type: application/octet-stream; name=f.bin\r\n"
        "Content-Transfer-Encoding: x-uuencode\r\n\r\n"
        "begin 644 f.bin\r\n&:&D\r\n#:&D\r\n`\r\nend\r\n--b--\r\n"s);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->attachments.size(), 1u);
    EXPECT_EQ(parsed->attachments[0].data, std::vector<std::uint8_t>({'h', 'i', 0, 0, 0, 0, 'h', 'i', 0}));
}
