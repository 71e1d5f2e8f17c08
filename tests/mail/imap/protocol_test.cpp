// The IMAP wire layer on an in-memory stream: what goes out byte for byte, and how any
// response the server may send is read.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "log.hpp"
#include "mail/imap/protocol.hpp"
#include "mail/imap/session.hpp"

using namespace velmorind::mail;
using namespace velmorind::mail::imap;

namespace {

// Server bytes handed out in small pieces (to cross every boundary); client bytes recorded.
class MemoryStream : public ByteStream {
public:
    // piece caps each read, so the default of 3 splits tokens, CRLFs and literal headers across
    // reads. Tests pass 1000 to deliver whole lines, or 1 to deliver single bytes.
    explicit MemoryStream(std::string input, std::size_t piece = 3)
        : input_(std::move(input)), piece_(piece) {}
    Outcome<std::size_t> read_some(char* buf, std::size_t size) override {
        // The smallest of the caller's size, the piece and what remains; once input is used up
        // this returns 0, which the reader meets as the server closing.
        std::size_t n = std::min({size, piece_, input_.size() - pos_});
        std::copy_n(input_.data() + pos_, n, buf);
        pos_ += n;
        reads_before_write_.push_back(written.size());
        return n;
    }
    Outcome<void> write_all(std::string_view data) override {
        // After close(), writes fail with an io error, and tests read closed to see that the
        // session ended the connection.
        if (closed) return io_error("closed");
        written.append(data);
        return {};
    }
    void close() override { closed = true; }
    // Everything the client sent, compared byte for byte in the writer tests.
    std::string written;
    bool closed = false;

private:
    std::string input_;
    std::size_t pos_ = 0;
    std::size_t piece_;
    std::vector<std::size_t> reads_before_write_;
};

// Builds a fresh stream and reader for each call and returns only the first response parsed from
// the bytes.
Outcome<Response> parse_one(const std::string& bytes) {
    MemoryStream s(bytes);
    ResponseReader r(s);
    return r.next();
}

}  // namespace

// The body literal contains ") \"{5}\r\n", so a reader that looked for parentheses, quotes or
// brace counts inside literal data would go wrong; its size is computed from the body. Item names
// match regardless of case ("body[]" finds BODY[]), as do flag atoms. The envelope mixes NIL, a
// literal inside a list, nested lists and escaped quoted strings.
TEST(ImapReader, FetchItemsInAnyOrderWithLiteralsNilAndLists) {
    const std::string body = "Subject: x\r\n\r\n) \"{5}\r\n";
    std::string wire = "* 7 FETCH (BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
                       " FLAGS (\\Seen \\Flagged) UID 42 ENVELOPE (NIL {3}\r\n\xed\x95\x9c "
                       "((\"A \\\"q\\\" \\\\b\" NIL \"a\" \"x.org\")) NIL NIL NIL NIL NIL NIL NIL))\r\n";
    auto r = parse_one(wire);
    ASSERT_TRUE(r) << r.error().text();
    const Response& resp = r.value();
    EXPECT_EQ(resp.name, "FETCH");
    EXPECT_EQ(resp.number, 7u);
    ASSERT_NE(resp.fetch_item("body[]"), nullptr);
    EXPECT_EQ(resp.fetch_item("BODY[]")->text, body);
    EXPECT_EQ(resp.fetch_item("UID")->number(), 42u);
    EXPECT_TRUE(resp.fetch_item("FLAGS")->items[0].is_atom("\\seen"));
    const Value* env = resp.fetch_item("ENVELOPE");
    ASSERT_NE(env, nullptr);
    EXPECT_TRUE(env->items[0].is_nil());
    EXPECT_EQ(env->items[1].text, "\xed\x95\x9c");
    // Quoted-string escapes are undone: the wire bytes A \"q\" \\b give the text A "q" \b.
    EXPECT_EQ(env->items[2].items[0].items[0].text, "A \"q\" \\b");
}

// The first token picks the kind: "*" is untagged, "+" is a continuation, anything else is a tag.
// name is the status or data word, after the message number if there is one. text is the rest,
// with any bracketed response code kept. A bare LF ending is accepted too, as the BYE case shows.
TEST(ImapReader, ResponseKinds) {
    struct Case {
        std::string wire;
        Response::Kind kind;
        std::string name, text;
    };
    const Case cases[] = {
        {"* OK [UIDVALIDITY 3] ok\r\n", Response::Kind::Untagged, "OK", "[UIDVALIDITY 3] ok"},
        {"* 12 EXISTS\r\n", Response::Kind::Untagged, "EXISTS", ""},
        {"+ go ahead\r\n", Response::Kind::Continuation, "", "go ahead"},
        {"+\r\n", Response::Kind::Continuation, "", ""},
        {"A9 NO [TRYCREATE] No such mailbox\r\n", Response::Kind::Tagged, "NO",
         "[TRYCREATE] No such mailbox"},
        {"* BYE shutting down\n", Response::Kind::Untagged, "BYE", "shutting down"},
        {"* CAPABILITY IMAP4rev1 MOVE\r\n", Response::Kind::Untagged, "CAPABILITY",
         "IMAP4rev1 MOVE"},
    };
    for (const auto& c : cases) {
        auto r = parse_one(c.wire);
        ASSERT_TRUE(r) << c.wire << r.error().text();
        EXPECT_EQ(r.value().kind, c.kind) << c.wire;
        EXPECT_EQ(r.value().name, c.name) << c.wire;
        EXPECT_EQ(r.value().text, c.text) << c.wire;
    }
}

// LIST gives three data values: attributes, delimiter and the name, here a literal whose bytes
// include quotes. SEARCH numbers reach 4294967295, the largest 32-bit unsigned value.
TEST(ImapReader, ListAndSearchData) {
    auto list = parse_one("* LIST (\\HasNoChildren \\Noselect) \"/\" {6}\r\nA \"b\"c\r\n");
    ASSERT_TRUE(list);
    EXPECT_EQ(list.value().data.size(), 3u);
    EXPECT_EQ(list.value().data[2].text, "A \"b\"c");
    auto search = parse_one("* SEARCH 3 9 4294967295\r\n");
    ASSERT_TRUE(search);
    EXPECT_EQ(search.value().data[2].number(), 4294967295u);
}

// Each input must come back as an error result. The reader must not hang waiting for bytes that
// never come: the stream returns 0 once its input is used up.
TEST(ImapReader, MalformedInputIsAnErrorNotACrash) {
    const std::string cases[] = {
        "* 1 FETCH (UID 1\r\n",                  // unterminated list
        "* 1 FETCH (UID \"abc\r\n",              // unterminated quoted string
        "* 1 FETCH (BODY[ 1)\r\n",               // unterminated section
        "* 1 FETCH (BODY[] {99999999999999999999}\r\n",  // size does not fit
        "* 1 FETCH (BODY[] {2000000000}\r\nabc",         // larger than any literal we take
        "* 1 FETCH (BODY[] {10}\r\nabc",                 // server closes inside the literal
        "A1 MAYBE\r\n",                                  // unknown tagged status
        std::string(200, '(') + "\r\n",                  // bare parentheses
        "* 1 FETCH " + std::string(100, '(') + std::string(100, ')') + "\r\n",  // too deep
        "",                                              // closed before anything
    };
    for (const auto& wire : cases) {
        auto r = parse_one(wire);
        // Only the first 60 bytes are printed, since some cases are long.
        EXPECT_FALSE(r) << wire.substr(0, 60);
    }
}

TEST(ImapWriter, QuotedWhenPrintableAsciiElseSynchronisingLiteral) {
    // Server: continuation for each literal, then the tagged OK.
    auto* s = new MemoryStream("+ go\r\n+ go\r\nA1 OK done\r\n");
    ImapSession session{std::unique_ptr<ByteStream>(s)};
    auto r = session.run({atom("UID SEARCH"), atom("OR SUBJECT"), str("a\"b\\c"), atom("FROM"),
                          str("x\r\nA2 CREATE evil"), str("\xed\x95\x9c")});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(s->written,
              "A1 UID SEARCH OR SUBJECT \"a\\\"b\\\\c\" FROM {17}\r\nx\r\nA2 CREATE evil {3}\r\n"
              "\xed\x95\x9c\r\n");
}

TEST(ImapWriter, NulIsRefusedAndNothingIsSent) {
    auto* s = new MemoryStream("");
    ImapSession session{std::unique_ptr<ByteStream>(s)};
    // The NUL is refused as a Validation error before any write, so not even the tag and LOGIN
    // reach the stream: the whole command is checked first.
    auto r = session.run({atom("LOGIN"), str("user"), str(std::string("pa\0ss", 5))}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImapError::Kind::Validation);
    EXPECT_EQ(s->written, "");
}

// Instead of "+", the server answers the literal announcement with an untagged EXISTS and then a
// tagged NO. run stops without sending the literal bytes and returns kind No, with the server's
// text after the status as detail.
TEST(ImapWriter, RefusedLiteralAndTaggedErrorsKeepTheServerText) {
    auto* s = new MemoryStream("* 3 EXISTS\r\nA1 NO [TRYCREATE] Mailbox doesn't exist: Sent\r\n");
    ImapSession session{std::unique_ptr<ByteStream>(s)};
    auto r = session.run({atom("APPEND"), str("Sent"), atom("()"), literal("hello")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImapError::Kind::No);
    EXPECT_EQ(r.error().detail, "[TRYCREATE] Mailbox doesn't exist: Sent");
    // The text for the log: the server's part in diagnostic form.
    EXPECT_EQ(r.error().text(), "NO \"[TRYCREATE] Mailbox doesn't exist: Sent\"");
    EXPECT_EQ(s->written, "A1 APPEND \"Sent\" () {5}\r\n");  // the bytes were never sent
}

// Untagged lines before the tagged OK belong to that answer (two here). The BYE after it stays
// unread until the next run, which fails as Bye with "going away" as detail.
TEST(ImapSessionTest, UntaggedResponsesAroundTheEndAndBye) {
    auto* s = new MemoryStream(
        "* 1 EXPUNGE\r\n* 2 FETCH (FLAGS (\\Seen))\r\nA1 OK done\r\n* BYE going away\r\n");
    ImapSession session{std::unique_ptr<ByteStream>(s)};
    auto r = session.run({atom("NOOP")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().untagged.size(), 2u);
    auto second = session.run({atom("NOOP")});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ImapError::Kind::Bye);
    EXPECT_EQ(second.error().detail, "going away");
    // The session is broken now: later commands fail at once with the same cause.
    auto third = session.run({atom("NOOP")});
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, ImapError::Kind::Bye);
}

// At trace level the command is logged, but LOGIN's arguments must not be. Output is captured
// through an added sink and checked for "LOGIN" but not the user or password. The filter is
// lowered and the sink removed again before the checks, so later logging does not land in
// captured.
TEST(ImapSessionTest, TraceNeverHoldsTheLoginArguments) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    velmorind::log::sink()->add_sink(sink);
    velmorind::log::set_filter("trace");
    auto* s = new MemoryStream("A1 OK logged in\r\n");
    ImapSession session{std::unique_ptr<ByteStream>(s)};
    ASSERT_TRUE(session.run({atom("LOGIN"), str("alice"), str("s3cret-pw")}, true));
    velmorind::log::set_filter("info");
    velmorind::log::sink()->remove_sink(sink);
    EXPECT_NE(captured.str().find("LOGIN"), std::string::npos);
    EXPECT_EQ(captured.str().find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(captured.str().find("alice"), std::string::npos);
}

TEST(ImapDebugForm, EscapesLikeADiagnosticString) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\r\n\t", "\"\\r\\n\\t\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"\xc2\x85", "\"\\u{85}\""},                         // C1 control
        {"\xed\x95\x9c \xc2\xa0", "\"\xed\x95\x9c \xc2\xa0\""},  // printable text unchanged
        {"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},    // never invalid UTF-8
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out) << in;
    // debug() pairs the kind's name with the quoted detail.
    EXPECT_EQ((ImapError{ImapError::Kind::No, "[AUTHENTICATIONFAILED] x"}.debug()),
              "No(\"[AUTHENTICATIONFAILED] x\")");
}

// The limits are per command. max_responses: three untagged lines pass, four fail. max_answer: a
// 300-byte line passes 200. max_values: five SEARCH numbers pass, six fail, and so do two
// responses of three each, so values count over the whole answer. Any breach is a Protocol error
// and closes the stream.
TEST(ImapSessionTest, AnAnswerWithoutEndIsCutOff) {
    ReaderLimits limits;
    limits.max_responses = 3;
    limits.max_answer = 200;
    limits.max_values = 5;
    struct Case {
        std::string wire;
        bool ok;
    };
    const Case cases[] = {
        {"* 1 EXPUNGE\r\n* 2 EXPUNGE\r\n* 3 EXPUNGE\r\nA1 OK\r\n", true},
        {"* 1 EXPUNGE\r\n* 2 EXPUNGE\r\n* 3 EXPUNGE\r\n* 4 EXPUNGE\r\nA1 OK\r\n", false},
        {"* OK " + std::string(300, 'x') + "\r\nA1 OK\r\n", false},
        {"* SEARCH 1 2 3 4 5\r\nA1 OK\r\n", true},
        {"* SEARCH 1 2 3 4 5 6\r\nA1 OK\r\n", false},          // one response
        {"* SEARCH 1 2 3\r\n* SEARCH 4 5 6\r\nA1 OK\r\n", false},  // the whole answer
        {"* LIST " + std::string(20, '(') + "\r\nA1 OK\r\n", false},
    };
    for (const auto& c : cases) {
        // A piece of 1000 delivers each line whole.
        auto* s = new MemoryStream(c.wire, 1000);
        ImapSession session{std::unique_ptr<ByteStream>(s), limits};
        auto r = session.run({atom("NOOP")});
        EXPECT_EQ(r.ok(), c.ok) << c.wire.substr(0, 40);
        if (!r) {
            EXPECT_EQ(r.error().kind, ImapError::Kind::Protocol);
            EXPECT_TRUE(s->closed);  // the stream position is lost: the session is over
        }
    }
    // The limits count per command, not per session.
    auto* s = new MemoryStream("* 1 EXPUNGE\r\nA1 OK\r\n* 2 EXPUNGE\r\n* 3 EXPUNGE\r\nA2 OK\r\n", 1);
    ImapSession session{std::unique_ptr<ByteStream>(s), limits};
    EXPECT_TRUE(session.run({atom("NOOP")}));
    EXPECT_TRUE(session.run({atom("NOOP")}));
}

// begin_operation starts one byte budget shared by every later run until the next begin_operation.
// Each answer here is 114 bytes: "* OK " (5) + 100 + CRLF (2) + "A1 OK\r\n" (7). Two answers, 228
// bytes, pass the 200 cap unless the budget is restarted between them.
TEST(ImapSessionTest, OneByteBudgetCoversEveryAnswerOfAnOperation) {
    ReaderLimits limits;
    limits.max_answer = 200;
    const std::string wire = "* OK " + std::string(100, 'x') + "\r\nA1 OK\r\n* OK " +
                             std::string(100, 'y') + "\r\nA2 OK\r\n";
    // each chooses whether the second command starts its own operation.
    for (bool each : {false, true}) {
        ImapSession session{std::make_unique<MemoryStream>(wire, 10), limits};
        session.begin_operation();
        EXPECT_TRUE(session.run({atom("NOOP")}));
        if (each) session.begin_operation();
        auto second = session.run({atom("NOOP")});
        EXPECT_EQ(second.ok(), each);
        if (!each) {
            EXPECT_EQ(second.error().detail, "answer too large");
        }
    }
    // A pipelined batch is one operation too.
    ImapSession session{std::make_unique<MemoryStream>(wire, 10), limits};
    session.begin_operation();
    auto answers = session.run_pipelined({{atom("NOOP")}, {atom("NOOP")}});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0]);
    ASSERT_FALSE(answers[1]);
    EXPECT_EQ(answers[1].error().detail, "answer too large");
}

// Under EXAMINE nobody asked for a body, so the FETCH with BODY[] is dropped as it is read; EXISTS
// and the flags-only FETCH remain. Under UID FETCH ... (BODY[]) all three are kept, with the
// 12-byte literal hello CRLF there (5 + 2 + 5).
TEST(ImapSessionTest, AMessageBodyNobodyAskedForIsDroppedAsItIsRead) {
    const std::string answer = "* 3 EXISTS\r\n* 1 FETCH (UID 5 BODY[] {12}\r\nhello\r\nthere)\r\n"
                               "* 2 FETCH (FLAGS (\\Seen))\r\n";
    ImapSession session{
        std::make_unique<MemoryStream>(answer + "A1 OK\r\n" + answer + "A2 OK\r\n" + answer + "A3 OK\r\n")};
    auto examined = session.run({atom("EXAMINE"), str("INBOX")});
    ASSERT_TRUE(examined) << examined.error().text();
    ASSERT_EQ(examined.value().untagged.size(), 2u);
    EXPECT_EQ(examined.value().untagged[0].name, "EXISTS");
    EXPECT_EQ(examined.value().untagged[1].number, 2u);  // a flag change has no body: kept
    auto fetched = session.run({atom("UID"), atom("FETCH"), atom("5"), atom("(BODY[])")});
    ASSERT_TRUE(fetched) << fetched.error().text() << fetched.error().debug();
    ASSERT_EQ(fetched.value().untagged.size(), 3u);
    ASSERT_NE(fetched.value().untagged[1].fetch_item("BODY[]"), nullptr);
    EXPECT_EQ(fetched.value().untagged[1].fetch_item("BODY[]")->text, "hello\r\nthere");
    // However the words are split into atoms.
    auto in_one_atom = session.run({atom("uid fetch 5 (BODY[])")});
    ASSERT_TRUE(in_one_atom) << in_one_atom.error().text();
    EXPECT_EQ(in_one_atom.value().untagged.size(), 3u);
}

// read_greeting accepts any first line other than BYE, even one that does not parse, and the
// session then works normally. An empty stream fails with an Io error.
TEST(ImapSessionTest, AGreetingOtherThanByeIsOnlyWaitedFor) {
    for (const std::string greeting : {"* OK ready", "hello there", "* 1 FETCH ((", "(("}) {
        auto* s = new MemoryStream(greeting + "\r\nA1 OK\r\n");
        ImapSession session{std::unique_ptr<ByteStream>(s)};
        EXPECT_TRUE(session.read_greeting()) << greeting;
        EXPECT_TRUE(session.run({atom("NOOP")})) << greeting;
    }
    auto* s = new MemoryStream("");
    ImapSession session{std::unique_ptr<ByteStream>(s)};
    auto closed = session.read_greeting();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, ImapError::Kind::Io);
}

// A {n} that ends the free text of a status line or continuation is text, not a literal
// announcement. No bytes are read for it, so the next response parses with tag A9, and lowercase
// "bad" still becomes BAD. In the BADCHARSET case the literal inside the code is read and its
// bytes left out of text, while the trailing {2} stays text.
TEST(ImapReader, BraceNumberAtTheEndOfAStatusTextIsText) {
    struct Case {
        std::string wire;     // one response, then "A9 OK next"
        std::string name, text;
    };
    const Case cases[] = {
        {"A2 NO box{3}\r\n", "NO", "box{3}"},
        {"A2 bad Not here {0}\r\n", "BAD", "Not here {0}"},
        {"A2 OK {12}\r\n", "OK", "{12}"},
        {"* OK [ALERT] look{5}\r\n", "OK", "[ALERT] look{5}"},
        {"* BYE so long{2}\r\n", "BYE", "so long{2}"},
        {"* PREAUTH {1}\r\n", "PREAUTH", "{1}"},
        {"+ send it{4}\r\n", "", "send it{4}"},
        // A response code may hold a literal; the text after it still may not.
        {"* NO [BADCHARSET ({5}\r\nUTF-8)] try{2}\r\n", "NO", "[BADCHARSET ({5}\r\n)] try{2}"},
    };
    for (const auto& c : cases) {
        MemoryStream s(c.wire + "A9 OK next\r\n");
        ResponseReader reader(s);
        auto r = reader.next();
        ASSERT_TRUE(r) << c.wire << r.error().text();
        EXPECT_EQ(r.value().name, c.name) << c.wire;
        EXPECT_EQ(r.value().text, c.text) << c.wire;
        auto next = reader.next();  // nothing was taken for literal bytes
        ASSERT_TRUE(next) << c.wire;
        EXPECT_EQ(next.value().tag, "A9") << c.wire;
    }
    // Where the grammar has literals, {n} at the end of a line still announces one.
    auto list = parse_one("* LIST () \"/\" {4}\r\nSent\r\n");
    ASSERT_TRUE(list);
    EXPECT_EQ(list.value().data.at(2).text, "Sent");
}

// max_answer counts bytes as they arrive, literal bytes included. 150 + 150 passes 200 whether
// both literals sit in one response or in two. A literal announced beyond the cap is refused from
// its header alone. An unended line fails once it passes the cap.
TEST(ImapSessionTest, TheAnswerCapCountsBytesAsTheyArriveGreetingIncluded) {
    ReaderLimits limits;
    limits.max_answer = 200;
    const std::string lit(150, 'x');
    struct Case {
        const char* what;
        std::string wire;
    };
    const Case cases[] = {
        {"two literals in one response",
         "* 1 FETCH (BODY[1] {150}\r\n" + lit + " BODY[2] {150}\r\n" + lit + ")\r\nA1 OK\r\n"},
        {"one literal per response", "* 1 FETCH (BODY[] {150}\r\n" + lit + ")\r\n* 2 FETCH (BODY[] {150}\r\n" +
                                         lit + ")\r\nA1 OK\r\n"},
        // Announced beyond the cap: refused before a byte of it is waited for.
        {"announcement", "* 1 FETCH (BODY[] {100000}\r\n"},
        {"one long line", "* OK " + std::string(300, 'y')},
    };
    for (const auto& c : cases) {
        // Whole lines per read, so the cap is what stops each case, not a read boundary.
        auto* s = new MemoryStream(c.wire, 1000);
        ImapSession session{std::unique_ptr<ByteStream>(s), limits};
        auto r = session.run({atom("NOOP")});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, ImapError::Kind::Protocol) << c.what;
        EXPECT_EQ(r.error().detail, "answer too large") << c.what;
        EXPECT_TRUE(s->closed) << c.what;
    }
    // The greeting has the same cap.
    auto* s = new MemoryStream("* OK " + std::string(300, 'g') + "\r\n", 1000);
    ImapSession session{std::unique_ptr<ByteStream>(s), limits};
    auto greeting = session.read_greeting();
    ASSERT_FALSE(greeting);
    EXPECT_EQ(greeting.error().detail, "answer too large");
}

// nz_number accepts only an atom of decimal digits with no leading zero, from 1 to 4294967295.
// Zero, "007", one past the maximum, a sign, trailing letters and the empty atom give nullopt.
TEST(ImapReader, UidsAreReadStrictly) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"7", 7u}, {"4294967295", 4294967295u}, {"0", std::nullopt}, {"007", std::nullopt},
        {"4294967296", std::nullopt}, {"-1", std::nullopt}, {"7a", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        Value v;
        v.type = Value::Type::Atom;
        v.text = text;
        EXPECT_EQ(v.nz_number(), want) << text;
    }
    // The same digits in a quoted string are refused because of the value's type.
    Value quoted;
    quoted.type = Value::Type::String;
    quoted.text = "7";
    EXPECT_EQ(quoted.nz_number(), std::nullopt);
}
