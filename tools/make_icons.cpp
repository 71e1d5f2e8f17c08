// Draws the application icon (blue rounded square, white envelope outline) at any size and
// writes the icon files of the repository, or the raw 32x32 RGBA window icon as C++ source.
//
//   make_icons icons DIR          writes 32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico
//   make_icons window-icon FILE   writes the 4,096 window icon bytes as a C++ array
//
// Everything is computed from the design, so the output is the same on every machine.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Point {
    double x, y;
};

double segment_distance(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0, 1.0);
    const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return std::sqrt(ex * ex + ey * ey);
}

// The design is laid out on a 32-unit grid and scaled; the stroke stays under one pixel at
// 32 px so the outline comes out light blue with white corners, and grows with the size.
Bytes draw(int size) {
    const double s = size / 32.0;
    const double radius = 4.0 * s;
    const double half_stroke = 0.85 * s / 2.0;
    // Envelope of 19 x 15 units, its edges on pixel centres at 32 px.
    const Point tl{6.5 * s, 8.5 * s}, tr{25.5 * s, 8.5 * s}, bl{6.5 * s, 23.5 * s},
        br{25.5 * s, 23.5 * s}, mid{16.0 * s, 16.0 * s};
    const Point lines[][2] = {{tl, tr}, {tr, br}, {br, bl}, {bl, tl}, {tl, mid}, {mid, tr}};

    // Each stroke's coverage is added up (capped at full), so where two strokes meet, at the
    // corners, the outline is pure white while a single sub-pixel stroke stays light blue.
    constexpr int kSamples = 16;  // 16 x 16 samples per pixel
    constexpr double kTotal = kSamples * kSamples;
    Bytes rgba(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            int inside = 0;
            int stroke[std::size(lines)] = {};
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const Point p{x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples};
                    // Outside the rounded square (only its corners are round).
                    const double cx = std::clamp(p.x, radius, size - radius);
                    const double cy = std::clamp(p.y, radius, size - radius);
                    if (std::hypot(p.x - cx, p.y - cy) > radius) continue;
                    ++inside;
                    for (std::size_t i = 0; i < std::size(lines); ++i) {
                        if (segment_distance(p, lines[i][0], lines[i][1]) <= half_stroke) ++stroke[i];
                    }
                }
            }
            double white = 0.0;
            for (int covered : stroke) white += inside ? covered / static_cast<double>(inside) : 0.0;
            white = std::min(white, 1.0);
            auto mix = [&](double channel) {
                return static_cast<std::uint8_t>(std::lround(channel + (255.0 - channel) * white));
            };
            std::uint8_t* px = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            px[0] = inside ? mix(0x25) : 0;
            px[1] = inside ? mix(0x63) : 0;
            px[2] = inside ? mix(0xeb) : 0;
            px[3] = static_cast<std::uint8_t>(std::lround(inside / kTotal * 255.0));
        }
    }
    return rgba;
}

void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put32le(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put16le(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void chunk(Bytes& png, const char* type, const Bytes& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    put32(png, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

Bytes png(int size) {
    const Bytes rgba = draw(size);
    Bytes raw;
    for (int y = 0; y < size; ++y) {
        raw.push_back(0);  // no filter
        raw.insert(raw.end(), rgba.begin() + static_cast<long>(y) * size * 4,
                   rgba.begin() + static_cast<long>(y + 1) * size * 4);
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
        throw std::runtime_error("compression failed");
    }
    packed.resize(packed_size);

    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32(ihdr, static_cast<std::uint32_t>(size));
    put32(ihdr, static_cast<std::uint32_t>(size));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

// Windows icon: PNG images, in the order the executable's icon group lists them.
Bytes ico() {
    const int sizes[] = {32, 16, 24, 48, 64, 256};
    std::vector<Bytes> images;
    for (int s : sizes) images.push_back(png(s));
    Bytes out;
    put16le(out, 0);
    put16le(out, 1);
    put16le(out, static_cast<std::uint16_t>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const auto dim = static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]);
        out.insert(out.end(), {dim, dim, 0, 0});
        put16le(out, 1);   // planes
        put16le(out, 32);  // bits per pixel
        put32le(out, static_cast<std::uint32_t>(images[i].size()));
        put32le(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
    return out;
}

// macOS icon: PNG entries under their type codes.
Bytes icns() {
    const struct {
        const char* type;
        int size;
    } entries[] = {{"icp4", 16}, {"icp5", 32}, {"icp6", 64},  {"ic07", 128}, {"ic08", 256},
                   {"ic09", 512}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256}, {"ic14", 512}};
    Bytes body;
    for (const auto& e : entries) {
        const Bytes image = png(e.size);
        body.insert(body.end(), e.type, e.type + 4);
        put32(body, static_cast<std::uint32_t>(image.size() + 8));
        body.insert(body.end(), image.begin(), image.end());
    }
    Bytes out{'i', 'c', 'n', 's'};
    put32(out, static_cast<std::uint32_t>(body.size() + 8));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

bool write_window_icon(const std::string& path) {
    const Bytes rgba = draw(32);
    std::string src =
        "// Generated by tools/make_icons.cpp: the 32x32 RGBA window icon.\n"
        "#include \"shell/app_context.hpp\"\n\n"
        "namespace velmorind::shell {\n\n"
        "const std::uint8_t kWindowIconRgba[4096] = {";
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        if (i % 16 == 0) src += "\n   ";
        src += " " + std::to_string(rgba[i]) + ",";
    }
    src += "\n};\n\n}  // namespace velmorind::shell\n";
    return write_file(path, Bytes(src.begin(), src.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode == "icons") {
        const std::string dir = argv[2];
        const bool ok = write_file(dir + "/32x32.png", png(32)) &&
                         write_file(dir + "/128x128.png", png(128)) &&
                         write_file(dir + "/128x128@2x.png", png(256)) &&
                         write_file(dir + "/icon.icns", icns()) && write_file(dir + "/icon.ico", ico());
        if (!ok) std::cerr << "make_icons: cannot write into " << dir << "\n";
        return ok ? 0 : 1;
    }
    if (mode == "window-icon") {
        if (write_window_icon(argv[2])) return 0;
        std::cerr << "make_icons: cannot write " << argv[2] << "\n";
        return 1;
    }
    std::cerr << "usage: make_icons icons DIR | make_icons window-icon FILE.cpp\n";
    return 2;
}
