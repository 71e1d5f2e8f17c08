/*
 * Tests the mail record types: format_date_time's UTC text, and the JSON each record writes,
 * checked against exact strings. The date and time text carries a fraction of 3, 6 or 9 digits,
 * using the fewest that hold the nanoseconds. FolderInfo and Attachment append their JSON to a
 * caller's string, and the free to_json wraps a vector of records in an array.
 * MailDetail::to_json_taking_bytes moves attachment bytes out into a ByteArrays and leaves
 * placeholders in the text. join_byte_arrays puts them back, so the two calls must be used as a
 * pair with the same arrays.
 */
#include "mail/records.hpp"

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmorind::mail {
namespace {

using namespace std::chrono_literals;
using date::operator""_y;
using date::January;
using date::May;

// Builds a DateTime from a calendar day plus a time of day; leap marks the second as the inserted
// 60th.
DateTime at(date::year_month_day day, std::chrono::nanoseconds time_of_day, bool leap = false) {
    return DateTime{date::sys_days(day) + time_of_day, leap};
}

// Records are built on one thread and written on another.
static_assert(std::is_nothrow_move_constructible_v<MailDetail>);
static_assert(std::is_nothrow_move_constructible_v<MailHeader>);

struct DateCase {
    const char* name;
    DateTime value;
    const char* text;
};

// The fraction widens in steps of three: 250ms gives .250, 250500us gives .250500 and 1500ns gives
// .000001500.
TEST(FormatDateTime, Forms) {
    const auto day = 2024_y / May / 1;
    const auto t = 9h + 30min;
    const DateCase cases[] = {
        {"whole second", at(day, t), "2024-05-01T09:30:00Z"},
        {"milliseconds", at(day, t + 250ms), "2024-05-01T09:30:00.250Z"},
        {"microseconds", at(day, t + 250500us), "2024-05-01T09:30:00.250500Z"},
        {"1.5 microseconds", at(day, t + 1500ns), "2024-05-01T09:30:00.000001500Z"},
        {"one nanosecond", at(day, t + 1ns), "2024-05-01T09:30:00.000000001Z"},
        {"leap second", at(2016_y / date::December / 31, 23h + 59min + 59s, true),
         "2016-12-31T23:59:60Z"},
        {"leap second with fraction", at(2016_y / date::December / 31, 23h + 59min + 59s + 5ms, true),
         "2016-12-31T23:59:60.005Z"},
        {"epoch", DateTime{}, "1970-01-01T00:00:00Z"},
        {"before the epoch", at(1969_y / date::December / 31, 23h + 59min + 59s + 999ms),
         "1969-12-31T23:59:59.999Z"},
        {"earliest year held", at(1700_y / January / 1, 0s), "1700-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_date_time(c.value), c.text) << c.name;
    }
}

TEST(FolderInfoJson, ExactText) {
    std::string out;
    // Fields are written in a fixed order, and to_json appends to out.
    FolderInfo{"INBOX", "INBOX", 3, 12}.to_json(out);
    EXPECT_EQ(out, R"({"name":"INBOX","path":"INBOX","unread_count":3,"total_count":12})");
}

TEST(FolderInfoJson, ListIsArray) {
    EXPECT_EQ(to_json(std::vector<FolderInfo>{}), "[]");
    // 4294967295, the largest 32-bit unsigned value, prints without a sign or wrap.
    EXPECT_EQ(to_json(std::vector<FolderInfo>{{"a", "a", 0, 4294967295u}, {"b", "b", 1, 2}}),
              R"([{"name":"a","path":"a","unread_count":0,"total_count":4294967295},)"
              R"({"name":"b","path":"b","unread_count":1,"total_count":2}])");
}

TEST(MailHeaderJson, WithAndWithoutDate) {
    // An absent date is written as null.
    MailHeader h{7, "제목", "Kim <kim@example.com>", std::nullopt, true, false, true};
    std::string out;
    h.to_json(out);
    EXPECT_EQ(out,
              R"({"uid":7,"subject":"제목","from":"Kim <kim@example.com>","date":null,)"
              R"("is_read":true,"is_starred":false,"has_attachments":true})");

    // Thirty minutes with no fraction gives 00:30:00Z with no dot.
    h.date = at(2024_y / January / 1, 30min);
    EXPECT_EQ(to_json(std::vector<MailHeader>{h}),
              R"([{"uid":7,"subject":"제목","from":"Kim <kim@example.com>",)"
              R"("date":"2024-01-01T00:30:00Z","is_read":true,"is_starred":false,)"
              R"("has_attachments":true}])");
}

struct EscapeCase {
    const char* name;
    std::string text;
    std::string json;  // the JSON string, quotes included
};

TEST(RecordJson, TextEscapes) {
    const EscapeCase cases[] = {
        {"quote, backslash, tab, Korean", "a\"b\\c\td 안녕", R"("a\"b\\c\td 안녕")"},
        {"short escapes", "\b\f\n\r", R"("\b\f\n\r")"},
        {"other controls in lower-case hex", std::string("\x00\x01\x1f\x0b", 4),
         R"("\u0000\u0001\u001f\u000b")"},
        {"slash and DEL unescaped", "a/b\x7f", "\"a/b\x7f\""},
        {"emoji unescaped", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"invalid UTF-8 replaced", "a\xff" "b\xc3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
        {"empty", "", R"("")"},
    };
    for (const auto& c : cases) {
        std::string out;
        FolderInfo{c.text, "p", 0, 0}.to_json(out);
        EXPECT_EQ(out, R"({"name":)" + c.json + R"(,"path":"p","unread_count":0,"total_count":0})")
            << c.name;

        MailDetail d;
        d.subject = c.text;
        d.body_html = c.text;
        d.to = {c.text};
        const std::string detail = d.to_json();
        // The trailing comma or bracket in each search ties the match to the end of the value.
        EXPECT_NE(detail.find(R"("subject":)" + c.json + ","), std::string::npos) << c.name;
        EXPECT_NE(detail.find(R"("body_html":)" + c.json + ","), std::string::npos) << c.name;
        EXPECT_NE(detail.find(R"("to":[)" + c.json + "],"), std::string::npos) << c.name;
    }
}

struct AttachmentCase {
    const char* name;
    Attachment value;
    const char* json;
};

TEST(AttachmentJson, ExactText) {
    const AttachmentCase cases[] = {
        {"three bytes", {"a.bin", "application/octet-stream", 3, std::vector<std::uint8_t>{0, 127, 255}},
         R"({"filename":"a.bin","content_type":"application/octet-stream","size":3,"data":[0,127,255]})"},
        {"absent data", {"unknown", "text/plain", 0, std::nullopt},
         R"({"filename":"unknown","content_type":"text/plain","size":0,"data":null})"},
        {"empty data", {"e", "text/plain", 0, std::vector<std::uint8_t>{}},
         R"({"filename":"e","content_type":"text/plain","size":0,"data":[]})"},
        {"one byte", {"파일.txt", "text/plain", 1, std::vector<std::uint8_t>{9}},
         R"({"filename":"파일.txt","content_type":"text/plain","size":1,"data":[9]})"},
        {"largest size", {"x", "y", 18446744073709551615ull, std::nullopt},
         R"({"filename":"x","content_type":"y","size":18446744073709551615,"data":null})"},
    };
    for (const auto& c : cases) {
        // out starts non-empty, to show that to_json appends rather than overwrites.
        std::string out = "prefix";
        c.value.to_json(out);
        EXPECT_EQ(out, std::string("prefix") + c.json) << c.name;
    }
}

TEST(AttachmentJson, EveryByteValueRoundTrips) {
    // The cast wraps at 256, so each byte value appears exactly twice.
    Attachment a{"all", "application/octet-stream", 512, std::vector<std::uint8_t>(512)};
    for (std::size_t i = 0; i < a.data->size(); ++i) (*a.data)[i] = static_cast<std::uint8_t>(i);
    std::string out;
    a.to_json(out);
    const auto parsed = nlohmann::json::parse(out);
    ASSERT_EQ(parsed["data"].size(), 512u);
    for (std::size_t i = 0; i < 512; ++i) EXPECT_EQ(parsed["data"][i].get<int>(), int(i % 256));
}

// Absent optionals print null, empty lists print [] and flags default to false. An empty subject
// prints as "", not null.
TEST(MailDetailJson, AbsentValuesAndEmptyLists) {
    MailDetail d;
    d.uid = 42;
    d.subject = "";
    d.from = "a@example.com";
    d.folder = "INBOX";
    EXPECT_EQ(d.to_json(),
              R"({"uid":42,"message_id":null,"subject":"","from":"a@example.com","to":[],"cc":[],)"
              R"("date":null,"body_text":null,"body_html":null,"attachments":[],"is_read":false,)"
              R"("is_starred":false,"folder":"INBOX"})");
}

TEST(MailDetailJson, FullRecord) {
    MailDetail d;
    d.uid = 4294967295u;
    d.message_id = "<id@x>";
    d.subject = "회의";
    d.from = "a@example.com";
    d.to = {"b@example.com", "c@example.com"};
    d.cc = {"d@example.com"};
    d.date = at(2024_y / May / 1, 9h + 30min + 250ms);
    d.body_text = "line1\nline2";
    d.body_html = "<p>hi</p>";
    d.attachments = {{"a", "text/plain", 1, std::vector<std::uint8_t>{65}},
                     {"b", "image/png", 0, std::nullopt}};
    d.is_read = true;
    d.is_starred = true;
    d.folder = "보낸편지함";
    EXPECT_EQ(d.to_json(),
              R"({"uid":4294967295,"message_id":"<id@x>","subject":"회의","from":"a@example.com",)"
              R"("to":["b@example.com","c@example.com"],"cc":["d@example.com"],)"
              R"("date":"2024-05-01T09:30:00.250Z","body_text":"line1\nline2","body_html":"<p>hi</p>",)"
              R"("attachments":[{"filename":"a","content_type":"text/plain","size":1,"data":[65]},)"
              R"({"filename":"b","content_type":"image/png","size":0,"data":null}],)"
              R"("is_read":true,"is_starred":true,"folder":"보낸편지함"})");
}

// Bytes written apart: placeholders in the text, the arrays moved out in attachment order, and
// the join giving back exactly the text of to_json. Text that only looks like a placeholder
// (inside a string) stays text.
TEST(MailDetailJson, BytesApartJoinBackToTheSameText) {
    // Each placeholder-like text in the subject sits inside a JSON string, where its quotes are
    // escaped, so join must leave it alone.
    MailDetail d;
    d.uid = 7;
    d.subject = R"(look: {"\u0000":0} and \" {"\u0000":1})";
    d.body_text = "{\"\\u0000\":0}";
    d.folder = "INBOX";
    std::vector<std::uint8_t> big(70000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    d.attachments = {{"a", "application", 3, std::vector<std::uint8_t>{0, 10, 255}},
                     {"none", "image", 0, std::nullopt},
                     {"empty", "text", 0, std::vector<std::uint8_t>{}},
                     {"big", "application", big.size(), big}};
    // whole is taken first, because to_json_taking_bytes empties the attachments' data.
    const std::string whole = d.to_json();

    ByteArrays apart;
    apart.push_back({1, 2});  // already there: the new arrays go after it
    const std::string text = d.to_json_taking_bytes(apart);
    ASSERT_EQ(apart.size(), 4u);
    EXPECT_EQ(apart[1], (std::vector<std::uint8_t>{0, 10, 255}));
    EXPECT_TRUE(apart[2].empty());
    EXPECT_EQ(apart[3], big);
    for (const Attachment& a : d.attachments) EXPECT_FALSE(a.data) << a.filename;
    EXPECT_NE(text.find(R"("filename":"a","content_type":"application","size":3,"data":{"\u0000":1}})"),
              std::string::npos) << text;
    EXPECT_NE(text.find(R"("data":null)"), std::string::npos);
    // The 70000 bytes would print far past 1000 characters, so a short text shows that no array
    // contents stayed in it.
    EXPECT_LT(text.size(), 1000u);

    // Joining with the same arrays gives back, byte for byte, the text of the earlier to_json.
    EXPECT_EQ(join_byte_arrays(text, apart), whole);
}

TEST(MailDetailJson, JoinLeavesWhatIsNoPlaceholder) {
    const ByteArrays arrays{{5}};
    const struct {
        const char* text;
        const char* joined;
    } cases[] = {
        {R"([{"\u0000":0}])", "[[5]]"},
        {R"(["{\"\\u0000\":0}"])", R"(["{\"\\u0000\":0}"])"},  // inside a string
        {R"([{"\u0000":1}])", R"([{"\u0000":1}])"},                // no such array
        {R"([{"\u0000":}])", R"([{"\u0000":}])"},
        {R"([{"\u0000":0)", R"([{"\u0000":0)"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(join_byte_arrays(c.text, arrays), c.joined) << c.text;
}

}  // namespace
}  // namespace velmorind::mail
