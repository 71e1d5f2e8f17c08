/*
 * Reads a command's arguments out of an InvokeCall's JSON and words each refusal. Every typed read
 * goes through find, which refuses a call carrying a byte payload and any missing key, then checks
 * the JSON kind of the value. Each failure goes through reject, which overwrites the stored text,
 * so rejection() holds only the latest failure. Wrong kinds are named by unexpected inside a fixed
 * "invalid type: X, expected Y" sentence.
 */
#include "commands/args.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "commands/runtime.hpp"

namespace velmorind::commands {
namespace {

// How a mismatching JSON value is named in a rejection.
std::string unexpected(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case T::number_float: {
        const double d = v.get<double>();
        std::string s = fmt::format("{}", d);
        // A whole-valued double keeps a visible fraction: 3.0 formats as "3" and becomes "floating
        // point `3.0`". Infinities and NaN are left as fmt writes them.
        if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
        return fmt::format("floating point `{}`", s);
    }
    case T::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    // Discarded values fall out of the switch to the generic "unknown value" below.
    case T::discarded: break;
    }
    return "unknown value";
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

}  // namespace

void ArgReader::reject(std::string_view key, const std::string& reason) {
    // Overwrites any earlier rejection, so a caller that keeps reading after a failure sees only
    // the newest text.
    rejection_ = fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command, reason);
}

const nlohmann::json* ArgReader::find(std::string_view key) {
    // A byte-payload call is refused for every key, even if args also holds that key.
    if (call_.raw_payload) {
        reject(key, fmt::format("expected a value for key `{}` but the call used a byte payload",
                                key));
        return nullptr;
    }
    // Args that are not an object (null, an array) are treated as lacking every key.
    if (call_.args.is_object()) {
        const auto it = call_.args.find(key);
        if (it != call_.args.end()) return &*it;
    }
    reject(key, fmt::format("command {} missing required key {}", call_.command, key));
    return nullptr;
}

std::optional<std::string> ArgReader::text(std::string_view key) {
    const auto* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        reject(key, invalid_type(*v, "a string"));
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<std::uint32_t> ArgReader::u32(std::string_view key) {
    const auto* v = find(key);
    if (!v) return std::nullopt;
    // nlohmann stores non-negative integers as unsigned, so 4294967296 lands here and is refused
    // as "invalid value: integer `4294967296`, expected u32".
    if (v->is_number_unsigned()) {
        const auto n = v->get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
        reject(key, fmt::format("invalid value: {}, expected u32", unexpected(*v)));
        return std::nullopt;
    }
    if (v->is_number_integer()) {  // signed: only negative values land here
        const auto n = v->get<std::int64_t>();
        if (n >= 0 && n <= std::int64_t{std::numeric_limits<std::uint32_t>::max()})
            return static_cast<std::uint32_t>(n);
        reject(key, fmt::format("invalid value: {}, expected u32", unexpected(*v)));
        return std::nullopt;
    }
    // Floats such as 5.0 and strings such as "5" are refused by kind, with no conversion.
    reject(key, invalid_type(*v, "u32"));
    return std::nullopt;
}

std::optional<bool> ArgReader::boolean(std::string_view key) {
    const auto* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) {
        reject(key, invalid_type(*v, "a boolean"));
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<std::vector<std::string>> ArgReader::text_list(std::string_view key) {
    const auto* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) {
        reject(key, invalid_type(*v, "a sequence"));
        return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(v->size());
    // The first non-string element rejects the whole list and drops what was gathered. An empty
    // array gives an empty vector.
    for (const auto& e : *v) {
        if (!e.is_string()) {
            reject(key, invalid_type(e, "a string"));
            return std::nullopt;
        }
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace velmorind::commands
