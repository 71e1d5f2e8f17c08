/*
 * Builds every IMAP command this client sends as a list of arguments, with protocol words as atoms
 * and outside text (user, password, mailbox names, search text, messages) as strings or a literal,
 * and reads typed values out of already parsed untagged responses. The builders keep no state and
 * can be called in any order. The readers pick fields by position or by item name and return
 * nothing, false or zero when a response does not have the expected shape. fetch_items returns a
 * pointer into the response it is given, so that response must outlive the result.
 */
#include "mail/imap/commands.hpp"

#include <unordered_set>

#include "mail/ascii.hpp"

namespace velmorind::mail::imap {

namespace {

Arg number(std::uint32_t n) { return atom(std::to_string(n)); }

// A parenthesised list of protocol words: (UID FLAGS ENVELOPE), (\Seen), ().
Arg item_list(std::initializer_list<std::string_view> items) {
    // The separator goes in only once something follows the "(": {"UID","FLAGS"} gives "(UID
    // FLAGS)", and an empty list gives "()".
    std::string out = "(";
    for (std::string_view item : items) {
        if (out.size() > 1) out += ' ';
        out += item;
    }
    out += ')';
    return atom(std::move(out));
}

// Any byte at or above 0x80 counts, so UTF-8 text is caught by its lead and continuation bytes.
bool has_8bit(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// NIL and a non-string value both give nothing, so callers cannot tell them apart.
std::optional<std::string> bytes_of(const Value& v) {
    if (v.is_nil()) return std::nullopt;
    if (auto s = v.string()) return std::string(*s);
    return std::nullopt;
}

// The first address of an envelope address list, if any.
std::optional<EnvelopeAddress> first_address(const Value& list) {
    // An address is (name adl mailbox host); entries shorter than four items are skipped and the
    // second item is never read.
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

// ENVELOPE (date subject from sender reply-to to cc bcc in-reply-to message-id).
std::optional<Envelope> envelope(const Value* env) {
    // Three items are enough because only date, subject and the From list at index 2 are read.
    if (!env || !env->is_list() || env->items.size() < 3) return std::nullopt;
    Envelope out;
    out.date = bytes_of(env->items[0]);
    out.subject = bytes_of(env->items[1]);
    out.from = first_address(env->items[2]);
    return out;
}

// Missing or non-list FLAGS count as unseen.
bool seen(const Value* flags) {
    if (!flags || !flags->is_list()) return false;
    for (const Value& f : flags->items)
        if (f.is_atom("\\Seen")) return true;
    return false;
}

}  // namespace

// ---- Commands ------------------------------------------------------------------------------

Command login(std::string user, std::string password) {
    return {atom("LOGIN"), str(std::move(user)), str(std::move(password))};
}
Command logout() { return {atom("LOGOUT")}; }
Command capability() { return {atom("CAPABILITY")}; }
Command namespaces() { return {atom("NAMESPACE")}; }

Command list_all(bool special_use) {
    // An empty reference with "*" lists every mailbox at every level of the hierarchy.
    Command c{atom("LIST"), str(""), str("*")};
    if (special_use) {
        c.push_back(atom("RETURN"));
        c.push_back(item_list({"SPECIAL-USE"}));
    }
    return c;
}

Command select(std::string mailbox) { return {atom("SELECT"), str(std::move(mailbox))}; }
Command examine(std::string mailbox) { return {atom("EXAMINE"), str(std::move(mailbox))}; }
Command create(std::string mailbox) { return {atom("CREATE"), str(std::move(mailbox))}; }

Command fetch_headers(std::uint32_t first, std::uint32_t last) {
    // These are message sequence numbers, not UIDs: fetch_headers(11, 20) sends FETCH 11:20 (UID
    // FLAGS ENVELOPE).
    return {atom("FETCH"), atom(std::to_string(first) + ":" + std::to_string(last)),
            item_list({"UID", "FLAGS", "ENVELOPE"})};
}

Command uid_fetch_message(std::uint32_t uid) {
    return {atom("UID"), atom("FETCH"), number(uid), item_list({"FLAGS", "BODY[]", "ENVELOPE"})};
}

Command uid_store_add_flag(std::uint32_t uid, std::string_view flag) {
    return {atom("UID"), atom("STORE"), number(uid), atom("+FLAGS"), item_list({flag})};
}

Command uid_move(std::uint32_t uid, std::string mailbox) {
    return {atom("UID"), atom("MOVE"), number(uid), str(std::move(mailbox))};
}

Command expunge() { return {atom("EXPUNGE")}; }
Command noop() { return {atom("NOOP")}; }

Command uid_search_unseen() { return {atom("UID"), atom("SEARCH"), atom("UNSEEN")}; }

Command uid_search_subject_or_from(const std::string& text) {
    Command c{atom("UID"), atom("SEARCH")};
    // Non-ASCII text needs its charset named, or the server may not match it.
    if (has_8bit(text)) {
        c.push_back(atom("CHARSET"));
        c.push_back(atom("UTF-8"));
    }
    c.push_back(atom("OR"));
    c.push_back(atom("SUBJECT"));
    // The same text goes to both keys under OR: "kim" gives UID SEARCH OR SUBJECT kim FROM kim,
    // each as a string argument.
    c.push_back(str(text));
    c.push_back(atom("FROM"));
    c.push_back(str(text));
    return c;
}

Command append(std::string mailbox, std::string message) {
    // As a literal, the message goes as counted bytes, so its line breaks and 8-bit bytes pass
    // unchanged.
    return {atom("APPEND"), str(std::move(mailbox)), item_list({}), literal(std::move(message))};
}

// ---- Answers -------------------------------------------------------------------------------

std::vector<std::string> capability_words(std::string_view text) {
    // Pieces are split on single spaces, and the empty pieces that doubled spaces leave are
    // dropped: "imap4rev1  idle" gives {"IMAP4REV1","IDLE"}.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find(' ', i);
        if (end == std::string_view::npos) end = text.size();
        if (end > i) out.push_back(ascii::upper(text.substr(i, end - i)));
        i = end + 1;
    }
    return out;
}

std::optional<std::vector<std::string>> capability_code(std::string_view text) {
    // The code is matched without regard to case and only at the start of the text: "[CAPABILITY
    // IMAP4rev1 MOVE] Logged in" gives {"IMAP4REV1","MOVE"}.
    constexpr std::string_view kCode = "[CAPABILITY ";
    if (text.size() < kCode.size() || !ascii::iequals(text.substr(0, kCode.size()), kCode))
        return std::nullopt;
    std::size_t end = text.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    return capability_words(text.substr(kCode.size(), end - kCode.size()));
}

std::optional<std::vector<std::string>> capabilities_of(const std::vector<Response>& untagged) {
    // Each CAPABILITY response overwrites the previous one, and the result stays empty when none
    // came.
    std::optional<std::vector<std::string>> out;
    for (const auto& resp : untagged)
        if (resp.name == "CAPABILITY") out = capability_words(resp.text);
    return out;
}

std::optional<Namespace> personal_namespace(const Response& resp) {
    // Only the first personal namespace is read; the other-users and shared namespaces are
    // ignored. A NIL prefix or delimiter leaves its field empty.
    if (resp.name != "NAMESPACE" || resp.data.empty() || !resp.data[0].is_list()) return std::nullopt;
    const auto& personal = resp.data[0].items;
    if (personal.empty() || !personal[0].is_list() || personal[0].items.size() < 2)
        return std::nullopt;
    Namespace out;
    if (auto prefix = personal[0].items[0].string()) out.prefix.assign(*prefix);
    if (auto delimiter = personal[0].items[1].string()) out.delimiter.assign(*delimiter);
    return out;
}

std::optional<ListItem> list_item(const Response& resp) {
    // The data is read by position: attributes at 0, delimiter at 1 and name at 2. Attributes that
    // are not strings are dropped.
    if (resp.name != "LIST" || resp.data.size() < 3 || !resp.data[0].is_list()) return std::nullopt;
    auto name = resp.data[2].string();
    if (!name) return std::nullopt;
    ListItem out;
    out.name.assign(*name);
    if (auto d = resp.data[1].string()) out.delimiter.assign(*d);
    for (const auto& a : resp.data[0].items)
        if (auto t = a.string()) out.attributes.emplace_back(*t);
    return out;
}

bool read_only_code(std::string_view text) {
    constexpr std::string_view kCode = "[READ-ONLY]";
    // The code counts only at the very start of the text, so a [READ-ONLY] later in the text is
    // not seen.
    return text.size() >= kCode.size() && ascii::iequals(text.substr(0, kCode.size()), kCode);
}

std::uint32_t exists_of(const std::vector<Response>& untagged) {
    // A later EXISTS replaces an earlier one, so the last count told wins.
    std::uint32_t exists = 0;
    for (const auto& resp : untagged)
        if (resp.name == "EXISTS" && resp.number) exists = *resp.number;
    return exists;
}

std::vector<std::uint32_t> search_numbers(const std::vector<Response>& untagged) {
    std::vector<std::uint32_t> out;
    // The set drops numbers already seen while the vector keeps the order of first arrival; values
    // that nz_number rejects are skipped.
    std::unordered_set<std::uint32_t> seen;
    for (const auto& resp : untagged) {
        if (resp.name != "SEARCH") continue;
        for (const auto& v : resp.data)
            if (auto n = v.nz_number(); n && seen.insert(*n).second) out.push_back(*n);
    }
    return out;
}

std::optional<FetchItems> fetch_items(Response& resp) {
    if (resp.name != "FETCH") return std::nullopt;
    FetchItems out;
    // 1 to 2^32-1 without leading zeros: 0 would name no message.
    if (const Value* uid = resp.fetch_item("UID")) out.uid = uid->nz_number();
    out.seen = seen(resp.fetch_item("FLAGS"));
    out.envelope = envelope(resp.fetch_item("ENVELOPE"));
    const Value* body = resp.fetch_item("BODY[]");
    // The const is cast away so that callers can take the body's bytes out of the response; a NIL
    // or missing body leaves the pointer null.
    if (body && !body->is_nil()) out.body = const_cast<Value*>(body);
    return out;
}

}  // namespace velmorind::mail::imap
