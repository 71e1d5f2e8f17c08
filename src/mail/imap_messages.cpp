// The message list of a folder (envelopes) and the fetch of one whole message.
#include <algorithm>

#include "log.hpp"
#include "mail/imap_client.hpp"
#include "mail/imap_mime.hpp"
#include "mail/imap_ops.hpp"

namespace velmorind::mail {

using detail::kNotConnected;
using imap::Value;

namespace {

// NIL, and any value that is not a string, both give nothing. The bytes are kept raw; decoding
// happens later.
std::optional<std::string> bytes_of(const Value& v) {
    if (v.is_nil()) return std::nullopt;
    if (auto s = v.string()) return std::string(*s);
    return std::nullopt;
}

// The first address of an envelope address list, if any.
std::optional<EnvelopeAddress> first_address(const Value& list) {
    // Each envelope address is a list of name, route, mailbox and host, and the route (item 1) is
    // skipped. Entries that are not lists of at least four items are passed over, so the first
    // well-formed one is returned.
    if (!list.is_list()) return std::nullopt;
    for (const Value& a : list.items) {
        if (!a.is_list() || a.items.size() < 4) continue;
        EnvelopeAddress out;
        out.name = bytes_of(a.items[0]);
        out.mailbox = bytes_of(a.items[2]);
        out.host = bytes_of(a.items[3]);
        return out;
    }
    return std::nullopt;
}

// The envelope fields this client reads: date, subject, first From address.
struct Envelope {
    std::optional<std::string> date;
    std::optional<std::string> subject;
    std::optional<EnvelopeAddress> from;
};

// The envelope starts with date, subject and from, and only these three items are required. A
// missing or shorter ENVELOPE gives nothing, and get_mail_list then drops that message.
std::optional<Envelope> envelope_of(const imap::Response& fetch) {
    const Value* env = fetch.fetch_item("ENVELOPE");
    if (!env || !env->is_list() || env->items.size() < 3) return std::nullopt;
    Envelope out;
    out.date = bytes_of(env->items[0]);
    out.subject = bytes_of(env->items[1]);
    out.from = first_address(env->items[2]);
    return out;
}

// Only a \Seen atom counts; missing or non-list FLAGS read as unread.
bool seen(const imap::Response& fetch) {
    const Value* flags = fetch.fetch_item("FLAGS");
    if (!flags || !flags->is_list()) return false;
    for (const Value& f : flags->items)
        if (f.is_atom("\\Seen")) return true;
    return false;
}

// The UID of a FETCH response: 1 to 2^32-1 without leading zeros, or nothing when it is
// missing or malformed (never 0, which would name no message).
std::optional<std::uint32_t> uid_of(const imap::Response& fetch) {
    const Value* uid = fetch.fetch_item("UID");
    return uid ? uid->nz_number() : std::nullopt;
}

std::optional<DateTime> date_of(const Envelope& env) {
    if (!env.date) return std::nullopt;
    // The raw Date bytes are made valid UTF-8 before parsing; an unparsable date gives nothing.
    return parse_date(detail::utf8_lossy(*env.date));
}

// "Name <mailbox@host>" when the name is not empty, else "mailbox@host".
std::string list_form(const EnvelopeAddress& a) {
    std::string name = a.name ? decode_mime_header(*a.name) : std::string();
    std::string address = format_address(a);
    if (name.empty()) return address;
    return name + " <" + address + ">";
}

}  // namespace

std::string format_address(const EnvelopeAddress& address) {
    std::string out = address.mailbox ? detail::utf8_lossy(*address.mailbox) : std::string();
    out += '@';
    if (address.host) out += detail::utf8_lossy(*address.host);
    return out;
}

Result<std::vector<MailHeader>> ImapClient::get_mail_list(const std::string& folder,
                                                          std::uint32_t start,
                                                          std::uint32_t count) {
    // Without a session this fails before any IMAP command is sent.
    if (!session_) return MailError::message(kNotConnected);
    ImapSession& s = *session_;
    auto selected = detail::select_folder(s, wire_name(folder));
    if (!selected) return detail::over("폴더 선택 실패", selected.error());
    // The count that select_folder returns is taken as the folder's message total; sequence
    // numbers run 1 to total.
    const std::uint32_t total = selected.value();
    if (total == 0) {
        VM_LOG_INFO(log::kImap, "폴더 '{}' 에 메일이 없습니다", debug_quote(folder));
        return std::vector<MailHeader>{};
    }
    VM_LOG_INFO(log::kImap, "폴더 '{}' 에 총 {} 개의 메일이 있습니다", debug_quote(folder), total);

    // Unsigned 32-bit throughout: start + count - 1 wraps on purpose.
    std::uint32_t first, last;
    // Start 0 asks for the newest `count` messages. Example: total 50 and count 20 give 31:50; a
    // count of 50 or more gives 1:50.
    if (start == 0) {
        last = total;
        first = count < total ? total - count + 1 : 1;
    } else {
        // Otherwise the window begins at start. Example: start 10, count 5, total 50 gives 10:14;
        // start 48 gives 48:50. Count 0 makes last start-1, so the range is empty.
        first = std::min(start, total);
        last = std::min(static_cast<std::uint32_t>(start + count - 1u), total);
    }
    if (first > last || first > total) {
        VM_LOG_INFO(log::kImap, "요청한 범위에 메일이 없습니다 (start: {}, end: {}, total: {})", first,
                    last, total);
        return std::vector<MailHeader>{};
    }
    const std::string set = std::to_string(first) + ":" + std::to_string(last);
    VM_LOG_INFO(log::kImap, "메일 헤더 조회 범위: {}", set);

    // A FETCH by sequence number over the range. UID is asked for explicitly because get_mail
    // addresses messages by UID.
    auto fetched = s.run({imap::atom("FETCH"), imap::atom(set), imap::atom("(UID FLAGS ENVELOPE)")});
    if (!fetched) return detail::over("메일 헤더 조회 실패 (범위: " + set + ")", fetched.error());

    std::vector<MailHeader> headers;
    // Only untagged FETCH responses with an envelope and a valid UID become headers.
    for (const auto& resp : fetched.value().untagged) {
        if (resp.name != "FETCH") continue;
        auto env = envelope_of(resp);
        if (!env) continue;
        auto uid = uid_of(resp);
        if (!uid) {
            // A protocol error of this one item: the others are still good.
            VM_LOG_WARN(log::kImap, "UID 없는 FETCH 응답 무시 (메시지 번호 {})", resp.number.value_or(0));
            continue;
        }
        MailHeader h;
        h.uid = *uid;
        h.subject = env->subject ? decode_mime_header(*env->subject) : std::string();
        h.from = env->from ? list_form(*env->from) : std::string();
        h.date = date_of(*env);
        h.is_read = seen(resp);
        headers.push_back(std::move(h));
    }
    // Reverses the order in which the responses arrived; ascending answers therefore list the
    // newest message first.
    std::reverse(headers.begin(), headers.end());
    return headers;
}

Result<MailDetail> ImapClient::get_mail(const std::string& folder, std::uint32_t uid) {
    if (!session_) return MailError::message(kNotConnected);
    ImapSession& s = *session_;
    auto selected = detail::select_folder(s, wire_name(folder));
    if (!selected) return detail::over("폴더 선택 실패", selected.error());

    // UID FETCH makes `uid` name the message rather than a sequence number. BODY[] without .PEEK
    // lets the server set \Seen on the message, as IMAP specifies.
    auto fetched = s.run({imap::atom("UID FETCH"), imap::atom(std::to_string(uid)),
                          imap::atom("(FLAGS BODY[] ENVELOPE)")});
    if (!fetched) return detail::over("메일 본문 조회 실패", fetched.error());

    // The answer for this UID that carries the body; other FETCH responses (flag updates of
    // other messages) do not count.
    imap::Response* found = nullptr;
    imap::Response* with_body = nullptr;
    for (auto& resp : fetched.value().untagged) {
        // uid_of gives an optional, so a response without a valid UID never equals `uid`.
        if (resp.name != "FETCH" || uid_of(resp) != uid) continue;
        if (!found) found = &resp;
        const Value* body = resp.fetch_item("BODY[]");
        if (body && !body->is_nil() && !with_body) with_body = &resp;
    }
    if (!found) return MailError::message("메일을 찾을 수 없음");
    // A matching response was found, but none of them carried a non-NIL body.
    if (!with_body) return MailError::message("메일 본문 없음");

    MailDetail detail;
    detail.uid = uid;
    detail.folder = folder;
    detail.is_read = seen(*with_body);
    if (auto env = envelope_of(*with_body)) {
        detail.subject = env->subject ? decode_mime_header(*env->subject) : std::string();
        // Unlike the list form, the detail's sender is the bare address, with no display name.
        detail.from = env->from ? format_address(*env->from) : std::string();
        detail.date = date_of(*env);
    }
    // Hand the body over to the parser and let go of our copy.
    Value* body = const_cast<Value*>(with_body->fetch_item("BODY[]"));
    std::string bytes = std::move(body->text);
    fetched.value().untagged.clear();
    auto parsed = parse_message(std::move(bytes));
    // On a parse failure the flags and envelope already read are dropped, and only a generic error
    // is returned.
    if (!parsed) return MailError::message("메일 파싱 실패");
    detail.message_id = std::move(parsed->message_id);
    detail.body_text = std::move(parsed->body_text);
    detail.body_html = std::move(parsed->body_html);
    detail.attachments = std::move(parsed->attachments);
    return detail;
}

}  // namespace velmorind::mail
