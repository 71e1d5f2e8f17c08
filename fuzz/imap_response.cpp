// Any bytes a server may send, through the IMAP response reader and the typed readings of the
// answers (FETCH items, envelopes, LIST, NAMESPACE, SEARCH, EXISTS, capabilities): no crash, no
// unbounded memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mail/imap/commands.hpp"
#include "mail/imap/protocol.hpp"

using namespace velmorind::mail::imap;

namespace {

class Input : public ByteStream {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    Outcome<std::size_t> read_some(char* buffer, std::size_t size) override {
        // Small reads so that lines and literals cross read boundaries.
        std::size_t n = std::min({size, size_ - pos_, std::size_t{7}});
        std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        return n;
    }
    Outcome<void> write_all(std::string_view) override { return {}; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

void walk(const Value& v, std::size_t& total) {
    total += v.text.size();
    (void)v.number();
    (void)v.nz_number();
    (void)v.string();
    for (const auto& item : v.items) walk(item, total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    // Small limits, so that the answer cap and the literal limit are reached by short inputs.
    ReaderLimits limits;
    limits.max_text = 1u << 12;
    limits.max_literal = 1u << 10;
    limits.max_answer = 1u << 12;
    ResponseReader reader(input, limits);
    reader.begin_answer();
    for (;;) {
        auto r = reader.next();
        if (!r) break;
        Response& resp = r.value();
        // A tagged end closes one answer; the next one has a cap of its own.
        if (resp.kind == Response::Kind::Tagged) reader.begin_answer();
        std::size_t total = 0;
        for (const auto& v : resp.data) walk(v, total);
        for (const char* item : {"UID", "FLAGS", "ENVELOPE", "BODY[]"})
            if (const Value* v = resp.fetch_item(item)) walk(*v, total);
        if (auto items = fetch_items(resp)) {
            if (items->envelope) total += items->envelope->subject.value_or("").size();
            if (items->body) total += items->body->text.size();
        }
        if (auto item = list_item(resp)) total += item->name.size() + item->attributes.size();
        if (auto ns = personal_namespace(resp)) total += ns->prefix.size();
        if (auto caps = capability_code(resp.text)) total += caps->size();
        const std::vector<Response> one{resp};
        total += exists_of(one) + search_numbers(one).size();
        if (auto caps = capabilities_of(one)) total += caps->size();
        (void)total;
    }
    return 0;
}
