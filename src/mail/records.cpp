// JSON text of the mail records.
//
// The text must be exact (member order, no blanks, null for absent values, lower-case \u00xx
// escapes, UTF-8 left as it is), which nlohmann's compact dump() gives for strings, string
// arrays, numbers and objects without bytes. Two things are written here by hand:
// - the frame of Attachment and MailDetail, because their byte arrays must not go through a
//   json value (20 MB of bytes would become 20 million json nodes and take seconds);
// - the date-time text, because the date library always prints every fraction digit and
//   knows no ":60" form.
#include "mail/records.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "mail/huge_pages.hpp"

namespace velmorind::mail {
namespace {

using Json = nlohmann::ordered_json;

// Texts may in theory hold invalid UTF-8; a bad sequence becomes U+FFFD instead of throwing.
void append(std::string& out, const Json& value) {
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json date_value(const std::optional<DateTime>& date) {
    return date ? Json(format_date_time(*date)) : Json(nullptr);
}

// Decimal text of every byte followed by a comma, padded to four chars so that each one can be
// copied with one fixed-size memcpy.
struct ByteText {
    char text[4];
    unsigned char length;  // digits plus the comma
};

constexpr std::array<ByteText, 256> make_byte_table() {
    std::array<ByteText, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        ByteText& e = table[v];
        unsigned n = 0;
        if (v >= 100) e.text[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) e.text[n++] = static_cast<char>('0' + v / 10 % 10);
        e.text[n++] = static_cast<char>('0' + v % 10);
        e.text[n++] = ',';
        e.length = static_cast<unsigned char>(n);
        while (n < 4) e.text[n++] = ',';
    }
    return table;
}

constexpr std::array<ByteText, 256> kByteText = make_byte_table();

// Makes room for `extra` more chars. The text of a large attachment runs to tens of MB; its
// fresh part gets huge pages.
void reserve_more(std::string& out, std::size_t extra) {
    out.reserve(out.size() + extra);
    prefer_huge_pages(out.data() + out.size(), out.capacity() - out.size());
}

// [b0,b1,...] with each byte in decimal.
void append_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        out += "[]";
        return;
    }
    reserve_more(out, 1 + 4 * bytes.size());
    const std::size_t start = out.size();
    // At most "255," per byte, plus the opening bracket; the fixed 4-byte copies fit into it.
    out.resize(start + 1 + 4 * bytes.size());
    char* p = out.data() + start;
    *p++ = '[';
    for (std::uint8_t b : bytes) {
        std::memcpy(p, kByteText[b].text, 4);
        p += kByteText[b].length;
    }
    p[-1] = ']';  // the last comma closes the array
    out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace

std::string format_date_time(const DateTime& dt) {
    const auto day = date::floor<date::days>(dt.time);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::nanoseconds> tod{dt.time - day};

    const int year = static_cast<int>(ymd.year());
    long long second = tod.seconds().count();
    if (dt.leap_second && second == 59) second = 60;

    char buf[64];
    int n = 0;
    if (year >= 0 && year <= 9999) {
        n = std::snprintf(buf, sizeof buf, "%04d", year);
    } else {
        n = std::snprintf(buf, sizeof buf, "%c%04d", year < 0 ? '-' : '+', year < 0 ? -year : year);
    }
    n += std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02lld:%02lld:%02lld",
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       static_cast<long long>(tod.hours().count()),
                       static_cast<long long>(tod.minutes().count()), second);

    const long long nanos = tod.subseconds().count();
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            n += std::snprintf(buf + n, sizeof buf - n, ".%03lld", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", nanos / 1'000);
        } else {
            n += std::snprintf(buf + n, sizeof buf - n, ".%09lld", nanos);
        }
    }
    std::string out(buf, static_cast<std::size_t>(n));
    out += 'Z';
    return out;
}

void FolderInfo::to_json(std::string& out) const {
    Json j = Json::object();
    j["name"] = name;
    j["path"] = path;
    j["unread_count"] = unread_count;
    j["total_count"] = total_count;
    append(out, j);
}

void MailHeader::to_json(std::string& out) const {
    Json j = Json::object();
    j["uid"] = uid;
    j["subject"] = subject;
    j["from"] = from;
    j["date"] = date_value(date);
    j["is_read"] = is_read;
    j["is_starred"] = is_starred;
    j["has_attachments"] = has_attachments;
    append(out, j);
}

namespace {

// The placeholder of the k-th byte array written apart.
constexpr std::string_view kApartOpen = "{\"\\u0000\":";

// `apart`: the index of the attachment's bytes in the ByteArrays written apart, or npos when
// they go in the text.
void write_attachment(const Attachment& a, std::string& out, std::size_t apart) {
    out += "{\"filename\":";
    append(out, Json(a.filename));
    out += ",\"content_type\":";
    append(out, Json(a.content_type));
    out += ",\"size\":";
    out += std::to_string(a.size);
    out += ",\"data\":";
    if (apart != std::string::npos) {
        out += kApartOpen;
        out += std::to_string(apart);
        out += '}';
    } else if (a.data) {
        append_bytes(out, *a.data);
    } else {
        out += "null";
    }
    out += '}';
}

// `apart`: each attachment's index as above; null when all bytes go in the text.
std::string write_detail(const MailDetail& d, const std::vector<std::size_t>* apart) {
    try {
        std::size_t estimate = 512 + d.subject.size() + d.from.size() + d.folder.size();
        if (d.body_text) estimate += d.body_text->size();
        if (d.body_html) estimate += d.body_html->size();
        for (const Attachment& a : d.attachments) {
            estimate += 128 + a.filename.size() + (a.data ? 4 * a.data->size() : 0);
        }
        std::string out;
        reserve_more(out, estimate);

        auto optional_text = [](const std::optional<std::string>& t) {
            return t ? Json(*t) : Json(nullptr);
        };
        out += "{\"uid\":";
        out += std::to_string(d.uid);
        out += ",\"message_id\":";
        append(out, optional_text(d.message_id));
        out += ",\"subject\":";
        append(out, Json(d.subject));
        out += ",\"from\":";
        append(out, Json(d.from));
        out += ",\"to\":";
        append(out, Json(d.to));
        out += ",\"cc\":";
        append(out, Json(d.cc));
        out += ",\"date\":";
        append(out, date_value(d.date));
        out += ",\"body_text\":";
        append(out, optional_text(d.body_text));
        out += ",\"body_html\":";
        append(out, optional_text(d.body_html));
        out += ",\"attachments\":[";
        for (std::size_t i = 0; i < d.attachments.size(); ++i) {
            if (i != 0) out += ',';
            write_attachment(d.attachments[i], out, apart ? (*apart)[i] : std::string::npos);
        }
        out += "],\"is_read\":";
        out += d.is_read ? "true" : "false";
        out += ",\"is_starred\":";
        out += d.is_starred ? "true" : "false";
        out += ",\"folder\":";
        append(out, Json(d.folder));
        out += '}';
        return out;
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(e.what());
    }
}

}  // namespace

void Attachment::to_json(std::string& out) const { write_attachment(*this, out, std::string::npos); }

std::string MailDetail::to_json() const { return write_detail(*this, nullptr); }

std::string MailDetail::to_json_taking_bytes(ByteArrays& apart) {
    std::vector<std::size_t> where(attachments.size(), std::string::npos);
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        if (!attachments[i].data) continue;
        where[i] = apart.size();
        apart.push_back(std::move(*attachments[i].data));
        attachments[i].data.reset();
    }
    return write_detail(*this, &where);
}

std::string join_byte_arrays(std::string_view text, const ByteArrays& arrays) {
    std::string out;
    std::size_t copied = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '{' || text.substr(i, kApartOpen.size()) != kApartOpen) continue;
        std::size_t j = i + kApartOpen.size();
        std::size_t k = 0;
        const std::size_t digits_at = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - digits_at < 10)
            k = k * 10 + static_cast<std::size_t>(text[j++] - '0');
        if (j == digits_at || j >= text.size() || text[j] != '}' || k >= arrays.size()) continue;
        out.append(text, copied, i - copied);
        append_bytes(out, arrays[k]);
        copied = j + 1;
        i = j;
    }
    out.append(text, copied, std::string_view::npos);
    return out;
}

namespace {
template <class Record>
std::string array_of(const std::vector<Record>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ',';
        list[i].to_json(out);
    }
    out += ']';
    return out;
}
}  // namespace

std::string to_json(const std::vector<FolderInfo>& list) { return array_of(list); }
std::string to_json(const std::vector<MailHeader>& list) { return array_of(list); }

}  // namespace velmorind::mail
