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

#ifdef __linux__
#include <sys/mman.h>
#endif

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

// Makes room for `extra` more chars. The text of a large attachment runs to tens of MB, and
// faulting that in 4 KiB pages costs more than writing it (about 0.25 s for 75 MB on a VM);
// asking for huge pages on the fresh part of the buffer cuts that to a few ms. Advisory only.
void reserve_more(std::string& out, std::size_t extra) {
    out.reserve(out.size() + extra);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (out.capacity() - out.size() < 2 * kHuge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
    const auto end = reinterpret_cast<std::uintptr_t>(out.data() + out.capacity());
    const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = end & ~(kHuge - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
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

void Attachment::to_json(std::string& out) const {
    out += "{\"filename\":";
    append(out, Json(filename));
    out += ",\"content_type\":";
    append(out, Json(content_type));
    out += ",\"size\":";
    out += std::to_string(size);
    out += ",\"data\":";
    if (data) {
        append_bytes(out, *data);
    } else {
        out += "null";
    }
    out += '}';
}

std::string MailDetail::to_json() const {
    try {
        std::size_t estimate = 512 + subject.size() + from.size() + folder.size();
        if (body_text) estimate += body_text->size();
        if (body_html) estimate += body_html->size();
        for (const Attachment& a : attachments) {
            estimate += 128 + a.filename.size() + (a.data ? 4 * a.data->size() : 0);
        }
        std::string out;
        reserve_more(out, estimate);

        auto optional_text = [](const std::optional<std::string>& t) {
            return t ? Json(*t) : Json(nullptr);
        };
        out += "{\"uid\":";
        out += std::to_string(uid);
        out += ",\"message_id\":";
        append(out, optional_text(message_id));
        out += ",\"subject\":";
        append(out, Json(subject));
        out += ",\"from\":";
        append(out, Json(from));
        out += ",\"to\":";
        append(out, Json(to));
        out += ",\"cc\":";
        append(out, Json(cc));
        out += ",\"date\":";
        append(out, date_value(date));
        out += ",\"body_text\":";
        append(out, optional_text(body_text));
        out += ",\"body_html\":";
        append(out, optional_text(body_html));
        out += ",\"attachments\":[";
        for (std::size_t i = 0; i < attachments.size(); ++i) {
            if (i != 0) out += ',';
            attachments[i].to_json(out);
        }
        out += "],\"is_read\":";
        out += is_read ? "true" : "false";
        out += ",\"is_starred\":";
        out += is_starred ? "true" : "false";
        out += ",\"folder\":";
        append(out, Json(folder));
        out += '}';
        return out;
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(e.what());
    }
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
