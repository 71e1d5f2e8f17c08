// Pure helpers of the IMAP client: folder priority, address forms, MIME bodies and the
// text/HTML conversions.
#include <gtest/gtest.h>

#include "mail/imap/client.hpp"
#include "mail/mime/message.hpp"
#include "mail/imap/shared_steps.hpp"

using namespace velmorind::mail;

// folder_priority ignores case: 0 for the inbox, 1 sent, 2 drafts, 3 trash, 4 spam, 5 for anything
// else. "Presentations" and "INBOX.Sent" rank 1, so the sent rank comes from containing "sent",
// not from being the whole name. Ranks 0 and 5 for "INBOX" and "INBOX.Archive" show that the inbox
// rank needs the whole name. "ŞENT" ranks 5 because its lower case does not contain "sent".
TEST(FolderPriority, Table) {
    const std::pair<const char*, int> cases[] = {
        {"INBOX", 0},         {"Inbox", 0},        {"inbox", 0},          {"INBOX.Archive", 5},
        {"Sent", 1},          {"INBOX.Sent", 1},   {"Presentations", 1},  {"Drafts", 2},
        {"Draft", 2},         {"Trash", 3},        {"Deleted Items", 3},  {"Spam", 4},
        {"Junk", 4},          {"Archive", 5},      {"보낸편지함", 5},       {"ŞENT", 5},
        {"SENTİ", 1},  // full lower-case mapping: İ becomes i + combining dot, "sent" remains
    };
    // The name is streamed into the failure so that a failing row can be told apart from the
    // others.
    for (const auto& [name, priority] : cases) EXPECT_EQ(folder_priority(name), priority) << name;
}

// The first member of the triple is left out of the result even when it is present. A missing
// local part or host becomes empty on its side of the "@", which is why all three absent gives
// "@".
TEST(FormatAddress, Forms) {
    EXPECT_EQ(format_address({std::string("=?UTF-8?B?7JWI64WV?="), std::string("a"), std::string("x.test")}),
              "a@x.test");
    EXPECT_EQ(format_address({std::nullopt, std::string("a"), std::nullopt}), "a@");
    EXPECT_EQ(format_address({std::nullopt, std::nullopt, std::nullopt}), "@");
    // A byte that is not valid UTF-8 in the local part is replaced rather than passed through.
    EXPECT_EQ(format_address({std::nullopt, std::string("b\xff"), std::string("y")}), "b\xEF\xBF\xBD@y");
}

// text_to_html escapes &, <, " and ', and turns each line break into "<br>" plus a newline. Both
// CRLF and bare LF count as line breaks, and the CR of a CRLF is dropped.
TEST(TextAndHtml, Conversions) {
    EXPECT_EQ(text_to_html("a < b & \"c\"\r\nd'\ne"), "a &lt; b &amp; &quot;c&quot;<br>\nd&#39;<br>\ne");
    // Head, script and style content is dropped. Block ends, list items and br tags become
    // newlines. Entities decode, and &nbsp; becomes the UTF-8 non-breaking space. Runs of white
    // space, newlines included, collapse to one space except inside pre.
    const std::pair<const char*, const char*> cases[] = {
        {"<html><head><title>T</title></head><body>Hi</body></html>", "Hi"},
        {"<p>a</p><p>b</p>", "a\nb"},
        {"<script>evil()</script><style>p{}</style>x", "x"},
        {"one<br>two<br/>three", "one\ntwo\nthree"},
        {"&lt;tag&gt; &amp;&nbsp;x", "<tag> &\xC2\xA0x"},
        {"<pre>  keep\n  this</pre>", "  keep\n  this"},
        {"spaces   \n  collapse", "spaces collapse"},
        {"<ul><li>1</li><li>2</li></ul>", "1\n2"},
        {"", ""},
    };
    for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
    // 200 unclosed empty divs add no newlines, so only "x" remains.
    std::string nested;
    for (int i = 0; i < 200; ++i) nested += "<div>";
    EXPECT_EQ(html_to_text(nested + "x"), "x");
    // Pathological nesting and broken markup: an answer, not a crash.
    std::string deep;
    // 200000 open tags that are never closed; the result is thrown away, and only returning at all
    // is tested.
    for (int i = 0; i < 100000; ++i) deep += "<div><b>";
    (void)html_to_text(deep + "x");
    (void)html_to_text("<<<>>>&#xffffffff;<![CDATA[");
}

TEST(ParseMessage, BodiesAndAttachments) {
    // Plain only: HTML derived from it; HTML only: text derived from it; neither: both absent.
    auto plain = parse_message("Subject: a\r\n\r\nline 1\r\nline <2>\r\n");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body_text, "line 1\r\nline <2>\r\n");
    EXPECT_EQ(plain->body_html, "line 1<br>\nline &lt;2&gt;<br>\n");
    EXPECT_FALSE(plain->message_id.has_value());

    // A single non-text part is no body, so both bodies are absent and the whole part becomes an
    // attachment. It has no name, so its filename is "unknown", and content_type holds only the
    // main type. Its size is 5: the 8 base64 characters give 6 bytes, less 1 for the single "=".
    auto only_pdf = parse_message(
        "Message-ID: <x@y>\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n");
    ASSERT_TRUE(only_pdf);
    EXPECT_EQ(only_pdf->message_id, "x@y");
    EXPECT_FALSE(only_pdf->body_text.has_value());
    EXPECT_FALSE(only_pdf->body_html.has_value());
    ASSERT_EQ(only_pdf->attachments.size(), 1u);
    EXPECT_EQ(only_pdf->attachments[0].filename, "unknown");
    EXPECT_EQ(only_pdf->attachments[0].content_type, "application");
    EXPECT_EQ(only_pdf->attachments[0].size, 5u);

    // An attachment part without Content-Type has an empty type; garbage does not crash.
    auto no_type = parse_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nbody\r\n--b\r\n"
        "Content-Disposition: attachment; filename=\"n.bin\"\r\n\r\nxyz\r\n--b--\r\n");
    ASSERT_TRUE(no_type);
    ASSERT_EQ(no_type->attachments.size(), 1u);
    EXPECT_EQ(no_type->attachments[0].filename, "n.bin");
    EXPECT_EQ(no_type->attachments[0].content_type, "");
    (void)parse_message(std::string("\0\xff\r\n--\r\n", 8));
}

// The 8bit transfer encoding leaves the bytes untouched, so only the charset conversion to UTF-8
// acts on each body.
TEST(ParseMessage, BodyCharsets) {
    // Labels the header decoder knows go through it; any other goes through GMime's converter.
    const struct {
        const char* charset;
        std::string body;
        std::string text;
    } cases[] = {
        {"utf-8", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"iso-8859-1", "caf\xe9", "caf\xc3\xa9"},
        {"euc-kr", "\xbe\xc8\xb3\xe7", "\xec\x95\x88\xeb\x85\x95"},
        {"windows-1252", "caf\xe9 \x80", "caf\xc3\xa9 \xe2\x82\xac"},
        {"iso-8859-2", "\xb1", "\xc4\x85"},
    };
    for (const auto& c : cases) {
        auto m = parse_message(std::string("Content-Type: text/plain; charset=") + c.charset +
                               "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + c.body);
        ASSERT_TRUE(m) << c.charset;
        EXPECT_EQ(m->body_text, c.text) << c.charset;
    }
}

TEST(ParseMessage, HostileMessagesGiveABestEffortResult) {
    // Each of 20000 levels opens another multipart or another message/rfc822, nested without end.
    std::string deep_multipart, deep_message;
    for (int i = 0; i < 20000; ++i) {
        deep_multipart += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) +
                          "\r\n\r\n--b" + std::to_string(i) + "\r\n";
        deep_message += "Content-Type: message/rfc822\r\n\r\n";
    }
    deep_multipart += "\r\nx\r\n";
    deep_message += "\r\nx\r\n";
    // The 8u << 20 subject is 8388608 bytes. Index 8, the EUC-KR HTML case, is reused below.
    const std::string cases[] = {
        deep_multipart,
        deep_message,
        "Subject: " + std::string(8u << 20, 'a') + "\r\n\r\nbody\r\n",  // one huge header
        "Content-Transfer-Encoding: base64\r\n\r\n!!!not*base64===\xff\r\n",
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n=ZZ=\r\n=E\r\n",
        "Content-Type: text/plain; charset=x-no-such-charset\r\n\r\nabc \xff\xfe\r\n",
        "Content-Type: text/plain; charset=\"\"\r\n\r\nabc\r\n",
        "Content-Type: text/plain; charset=utf-7\r\n\r\n+AGEAYgBj-\r\n",
        "Content-Type: text/html; charset=euc-kr\r\n\r\n<p>\xbe\xc8\xb3\xe7</p>\r\n",
        "Content-Type: multipart/mixed\r\n\r\nno boundary at all\r\n",
        "Content-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\nContent-Type: text/plain\r\n\r\n"
        "never closed",
        "Content-Type: //;;;===\r\nContent-Disposition: ;;filename*=utf-8''%ff%fe\r\n\r\nx\r\n",
    };
    for (const auto& bytes : cases) {
        auto parsed = parse_message(bytes);
        ASSERT_TRUE(parsed) << bytes.substr(0, 60);
        // Every text handed on is UTF-8, whatever the message held.
        for (const auto& text : {parsed->body_text, parsed->body_html, parsed->message_id}) {
            if (text) {
                EXPECT_EQ(velmorind::mail::detail::utf8_lossy(*text), *text);
            }
        }
        for (const auto& a : parsed->attachments) {
            EXPECT_EQ(velmorind::mail::detail::utf8_lossy(a.filename), a.filename);
            // size must match the byte count, and be 0 when data is absent.
            EXPECT_EQ(a.size, a.data ? a.data->size() : 0u);
        }
    }
    // A header line the parser cannot take gives no message (the caller's parse error).
    (void)parse_message(std::string(200000, 'X') + ": y\r\n\r\nbody\r\n");
    // That message has only HTML, so body_text is derived from it with the tags removed and the
    // EUC-KR bytes converted.
    auto korean = parse_message(cases[8]);
    ASSERT_TRUE(korean && korean->body_text);
    EXPECT_EQ(*korean->body_text, "\xec\x95\x88\xeb\x85\x95");
}
