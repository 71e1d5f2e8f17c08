/*
 * Holds the shell's start-up data: a strict semantic-version parser, an asset store that keeps web
 * files Brotli-compressed and unpacks one on each lookup, and the function that puts the window
 * settings, package record, icons, assets and injected scripts into one AppContext. SemVer::parse
 * and AssetStore::get do not return on bad input; they call raise_failure. AssetStore::resolve
 * maps a request path to a stored key through get, falling back to the page itself.
 * build_app_context parses its own version text, so an invalid literal there fails at start-up.
 */
#include "shell/app_context.hpp"

#include <brotli/decode.h>

#include <charconv>

#include "shell/failure.hpp"

namespace velmorind::shell {
namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated identifiers, none empty; numeric ones of the pre-release part without
// leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        const auto part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!is_identifier_char(c)) return false;
        if (numeric_no_leading_zero && is_numeric(part) && part.size() > 1 && part[0] == '0')
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // Leading zeros are refused before conversion: "0" parses, "01" does not. A value past the
    // uint64 range makes from_chars report out of range, which also yields nullopt.
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

AssetStore make_assets() {
    // The store holds this one key, so every path resolve accepts ends at the page.
    return AssetStore({{"/index.html", kIndexHtmlBrotli, kIndexHtmlBrotliSize}});
}

}  // namespace

SemVer SemVer::parse(std::string_view text) {
    // raise_failure does not return, so the lambda's SemVer return type only lets the branches
    // below write "return fail()".
    auto fail = [&]() -> SemVer { raise_failure("invalid semantic version: \"" + std::string(text) + "\""); };
    SemVer v;
    std::string_view core = text;
    // The '+' part is cut off first because build metadata may contain '-': in "1.2.3-rc.1+b-7"
    // the build is "b-7", the pre-release "rc.1" and the core "1.2.3".
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return fail();
        core = core.substr(0, plus);
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return fail();
        core = core.substr(0, dash);
    }
    const auto d1 = core.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    // Fewer than two dots fails; a third dot stays in the patch text, which parse_number then
    // rejects.
    if (d2 == std::string_view::npos) return fail();
    const auto major = parse_number(core.substr(0, d1));
    const auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1));
    const auto patch = parse_number(core.substr(d2 + 1));
    if (!major || !minor || !patch) return fail();
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(const std::uint8_t* data, std::size_t size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::size_t available_in = size;
    const std::uint8_t* next_in = data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // A truncated stream ends the loop with NEEDS_MORE_INPUT and fails below; each turn drains at
    // most 16 KiB of output into out.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buffer[16384];
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.insert(out.end(), buffer, next_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Trailing bytes after the stream's end make it invalid too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> AssetStore::get(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.key != key) continue;
        // Nothing is cached: each call unpacks the stream again. A corrupt embedded stream is a
        // raised failure, not an absent asset.
        auto bytes = brotli_decompress(entry.data, entry.size);
        if (!bytes) raise_failure("the embedded asset " + std::string(key) + " is not a valid Brotli stream");
        return bytes;
    }
    return std::nullopt;
}

std::string AssetStore::mime_type_for(std::string_view key) {
    auto ends_with = [&](std::string_view suffix) {
        // The match is case-sensitive, so "/logo.PNG" gets application/octet-stream.
        return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
    };
    if (ends_with(".html")) return "text/html";
    if (ends_with(".js")) return "text/javascript";
    if (ends_with(".css")) return "text/css";
    if (ends_with(".png")) return "image/png";
    if (ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::optional<AssetStore::Asset> AssetStore::resolve(std::string_view path) const {
    // Exactly one leading slash is removed. For "inbox" the keys tried are "/inbox",
    // "/inbox.html", "/inbox/index.html", then "/index.html".
    std::string p = path.empty() ? std::string("index.html") : std::string(path);
    if (!p.empty() && p.front() == '/') p.erase(0, 1);
    // The last candidate is the page itself: a path that names no stored file gets the page,
    // not an error, as a single-page program's paths should.
    const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        if (auto bytes = get(key)) return Asset{key, mime_type_for(key), std::move(*bytes)};
    }
    return std::nullopt;
}

AppContext build_app_context() {
    AppConfig config;
    config.windows.push_back(WindowConfig{});
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};

    AssetStore assets = make_assets();

    PackageInfo package{
        .name = "Velmorind Mail",
        .version = SemVer::parse("0.1.0"),
        .authors = "Velmorind developers",
        .description = "Velmorind 메일 데스크탑 클라이언트",
        .package_name = "velmorind-mail",
    };

    return AppContext{
        .config = std::move(config),
        .package_info = std::move(package),
        .app_icon = std::nullopt,
        .default_window_icon = Icon{kWindowIconRgba, 32, 32},
        .assets = std::move(assets),
        .global_scripts = {kBridgeScript, kShellPluginScript},
    };
}

}  // namespace velmorind::shell
