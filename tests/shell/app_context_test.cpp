// The compiled-in application context: identity, window record, icon, asset store.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/failure.hpp"

namespace velmorind::shell {
namespace {

// Sizes the buffer to Brotli's worst case plus 16 bytes; size goes in as the buffer's capacity and
// comes back as the bytes written, so the resize trims the buffer to the real stream.
std::vector<std::uint8_t> compress(const std::string& text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    // A failed encode only marks the test as failed, and the buffer is still returned and trimmed
    // to whatever size the encoder reported.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// Copies the bytes into a string so that find and equality checks can be used on them.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(AppContext, HoldsTheCompiledInSettings) {
    const AppContext c = build_app_context();
    EXPECT_EQ(c.config.product_name, "Velmorind Mail");
    EXPECT_EQ(c.config.version, "0.1.0");
    // The identifier is checked only by shape: exactly two dots, i.e. three parts, whatever their
    // text.
    EXPECT_EQ(std::count(c.config.identifier.begin(), c.config.identifier.end(), '.'), 2);
    EXPECT_FALSE(c.config.content_security_policy);
    EXPECT_FALSE(c.config.isolation);
    EXPECT_TRUE(c.config.global_bridge);
    EXPECT_FALSE(c.config.tray_icon);
    EXPECT_EQ(c.config.page_folder, "src/ui");
    EXPECT_TRUE(c.config.plugins.empty());
    EXPECT_EQ(c.config.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));

    ASSERT_EQ(c.config.windows.size(), 1u);
    const WindowConfig& w = c.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Velmorind Mail");
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 800);
    EXPECT_EQ(w.min_height, 600);
    // Each of these must test false, meaning the field is unset or off.
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.center);
    EXPECT_TRUE(w.create && w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations &&
                w.visible && w.focus && w.focusable && w.shadow && w.drag_drop);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
                 w.visible_on_all_workspaces || w.content_protected || w.skip_taskbar || w.incognito ||
                 w.zoom_hotkeys || w.browser_extensions || w.javascript_disabled || w.secure_page_scheme);
    EXPECT_FALSE(w.user_agent || w.browser_args || w.proxy_url || w.data_directory || w.background_color ||
                 w.devtools);

    EXPECT_EQ(c.package_info.name, "Velmorind Mail");
    EXPECT_EQ(c.package_info.version, (SemVer{0, 1, 0, "", ""}));
    EXPECT_FALSE(c.package_info.authors.empty());
    EXPECT_EQ(c.package_info.description, "Velmorind 메일 데스크탑 클라이언트");
    EXPECT_EQ(c.package_info.package_name, "velmorind-mail");

    EXPECT_FALSE(c.app_icon);
    EXPECT_EQ(c.default_window_icon.rgba, kWindowIconRgba);  // referred to, not copied
    EXPECT_EQ(c.default_window_icon.width, 32);
    EXPECT_EQ(c.default_window_icon.height, 32);

    ASSERT_EQ(c.global_scripts.size(), 2u);
    // Comparing data() pointers checks that the view points at the compiled-in script itself, not
    // at a copy of its text.
    EXPECT_EQ(c.global_scripts[0].data(), kBridgeScript.data());
    EXPECT_NE(c.global_scripts[0].find("__BRIDGE__"), std::string_view::npos);
    // The built context still carries the secret placeholder in the bridge script, unreplaced.
    EXPECT_NE(c.global_scripts[0].find(kBridgeSecretPlaceholder), std::string_view::npos);
    EXPECT_EQ(c.global_scripts[1].data(), kShellPluginScript.data());
    EXPECT_NE(c.global_scripts[1].find("bridge.shell"), std::string_view::npos);
}

// Changing one build's window title must leave another build unchanged, so build_app_context
// shares no mutable window record between calls.
TEST(AppContext, EachBuildIsIndependent) {
    AppContext a = build_app_context();
    const AppContext b = build_app_context();
    a.config.windows[0].title = "changed";
    EXPECT_EQ(b.config.windows[0].title, "Velmorind Mail");
}

TEST(AppContext, WindowIconIsTheEnvelopeDesign) {
    // Returns the 4-byte RGBA pixel of a 32x32 row-major table; e.g. (3, 16) starts at byte
    // (16*32+3)*4 = 2060, and index [3] is its alpha.
    const auto px = [](int x, int y) { return &kWindowIconRgba[(y * 32 + x) * 4]; };
    EXPECT_EQ(px(0, 0)[3], 0) << "rounded corner is transparent";
    EXPECT_EQ(px(31, 31)[3], 0);
    // Blue #2563eb, opaque, away from the outline.
    const std::uint8_t* blue = px(3, 16);
    EXPECT_EQ((std::vector<int>{blue[0], blue[1], blue[2], blue[3]}), (std::vector<int>{0x25, 0x63, 0xeb, 255}));
    int white = 0, light = 0;
    // Counts only fully opaque pixels: pure white when all three channels are 255, light when red
    // alone is above 0x80; the blue fill has red 0x25, so it falls in neither count.
    for (int i = 0; i < 32 * 32; ++i) {
        const std::uint8_t* p = &kWindowIconRgba[i * 4];
        if (p[3] != 255) continue;
        if (p[0] == 255 && p[1] == 255 && p[2] == 255) ++white;
        else if (p[0] > 0x80) ++light;
    }
    EXPECT_GT(white, 0) << "the outline's corners are pure white";
    EXPECT_GT(light, white) << "most of the outline is light blue";
}

TEST(AssetStore, EmbeddedPageDecompressesWhole) {
    const AppContext c = build_app_context();
    // The store holds one entry; its size is the compressed length, while get returns the
    // decompressed page.
    ASSERT_EQ(c.assets.entries().size(), 1u);
    EXPECT_EQ(c.assets.entries()[0].key, "/index.html");
    EXPECT_EQ(c.assets.entries()[0].size, kIndexHtmlBrotliSize);
    // Compression must make the page smaller than its plain length.
    EXPECT_LT(kIndexHtmlBrotliSize, kIndexHtmlSize);
    const auto page = c.assets.get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), kIndexHtmlSize);
    const std::string html = text_of(*page);
    EXPECT_NE(html.find("<html"), std::string::npos);
    EXPECT_EQ(html.find("@VELMORIND_DOMAINS_JSON@"), std::string::npos) << "the build fills in the domains";
    EXPECT_EQ(html.find("@VELMORIND_DOMPURIFY_JS@"), std::string::npos) << "the build puts the sanitizer in";
    EXPECT_NE(html.find("DOMPurify"), std::string::npos);
    // The store carries no CSP hashes.
    EXPECT_TRUE(c.assets.csp_hashes().empty());
}

TEST(AssetStore, EveryPathAnswersWithThePage) {
    const AppContext c = build_app_context();
    const auto page = c.assets.get("/index.html");
    ASSERT_TRUE(page);
    // resolve answers every path with the page, including wrong case, a missing file, an empty
    // path and a path climbing with "..", while get below matches keys exactly.
    for (const char* path : {"/index.html", "index.html", "/", "", "/index", "/no/such/file.png", "/INDEX.HTML",
                             "../../etc/passwd"}) {
        SCOPED_TRACE(path);
        const auto asset = c.assets.resolve(path);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->bytes, *page);
        EXPECT_EQ(asset->key, "/index.html");
        EXPECT_EQ(asset->mime_type, "text/html");
    }
    // Lookups are exact and case-sensitive.
    EXPECT_FALSE(c.assets.get("/INDEX.HTML"));
    EXPECT_FALSE(c.assets.get("index.html"));
}

TEST(AssetStore, ResolutionOrder) {
    // Each blob's content is its own key without the leading slash, so the text check below shows
    // which entry's bytes came back.
    const auto a = compress("a.html"), b = compress("b/index.html"), cc = compress("c"), c_html = compress("c.html"),
               index = compress("index.html");
    const AssetStore store({{"/a.html", a.data(), a.size()},
                            {"/b/index.html", b.data(), b.size()},
                            {"/c", cc.data(), cc.size()},
                            {"/c.html", c_html.data(), c_html.size()},
                            {"/index.html", index.data(), index.size()}});
    // The cases trace the order: "/a" finds "/a.html" by adding .html, "a.html" gains a leading
    // slash, "/b" finds "/b/index.html", "/c" matches exactly before "/c.html", and "/d", "" and
    // "//a" fall back to "/index.html".
    const struct {
        const char* path;
        const char* key;
    } cases[] = {
        {"/a", "/a.html"},   {"a.html", "/a.html"},     {"/b", "/b/index.html"}, {"/c", "/c"},
        {"/c.html", "/c.html"}, {"/d", "/index.html"}, {"", "/index.html"},     {"//a", "/index.html"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.path);
        const auto asset = store.resolve(t.path);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->key, t.key);
        // substr(1) drops the key's leading slash, e.g. key "/b/index.html" expects the bytes
        // "b/index.html".
        EXPECT_EQ(text_of(asset->bytes), std::string(t.key).substr(1));
    }
    // Without a "/index.html" entry there is no fallback, so an unknown path resolves to nothing.
    const AssetStore no_index({{"/a.html", a.data(), a.size()}});
    EXPECT_FALSE(no_index.resolve("/zzz"));
}

TEST(AssetStore, BrokenStreamIsAFailureNotAPage) {
    auto good = compress("hello page");
    EXPECT_EQ(text_of(*brotli_decompress(good.data(), good.size())), "hello page");
    // A stream cut one byte short, one with a trailing byte and four bytes of 0xff must all give
    // an empty result rather than partial text.
    EXPECT_FALSE(brotli_decompress(good.data(), good.size() - 1)) << "truncated";
    auto extra = good;
    extra.push_back(0);
    EXPECT_FALSE(brotli_decompress(extra.data(), extra.size())) << "trailing bytes";
    const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(brotli_decompress(junk, sizeof junk));

    // Through the store the same bad stream does not yield an empty page: get throws Failure and
    // the report written to stderr names the invalid stream.
    const AssetStore store({{"/index.html", junk, sizeof junk}});
    testing::internal::CaptureStderr();
    EXPECT_THROW(store.get("/index.html"), Failure);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not a valid Brotli stream"), std::string::npos);
}

TEST(SemVer, ParsesAndRejects) {
    EXPECT_EQ(SemVer::parse("0.1.0"), (SemVer{0, 1, 0, "", ""}));
    EXPECT_EQ(SemVer::parse("10.20.30-rc.1+build.7"), (SemVer{10, 20, 30, "rc.1", "build.7"}));
    // to_string gives the text back unchanged, including the hyphen inside the pre-release part
    // and the leading zeros of the build part.
    EXPECT_EQ(SemVer::parse("1.0.0-alpha-beta+001").to_string(), "1.0.0-alpha-beta+001");
    // Rejected forms: too few or too many parts, leading zeros in a numeric part or numeric
    // pre-release identifier, empty pre-release or build, an empty identifier, a non-ASCII
    // character, a leading space, and a major of 2^64, which does not fit in 64 bits.
    for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "a.b.c", "1.0.0-", "1.0.0+",
                            "1.0.0-01", "1.0.0-a..b", "1.0.0-ä", " 1.0.0", "18446744073709551616.0.0"}) {
        SCOPED_TRACE(bad);
        testing::internal::CaptureStderr();
        EXPECT_THROW(SemVer::parse(bad), Failure);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid semantic version"), std::string::npos);
    }
}

}  // namespace
}  // namespace velmorind::shell
