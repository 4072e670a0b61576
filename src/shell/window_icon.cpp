// The default window icon, stored raw: 256x256 RGBA, every pixel opaque. The pixels are worked
// out by the compiler, so the table is plain read-only data in the program.

#include <array>
#include <cstdint>

#include "shell/shell_core.hpp"

namespace shell {

namespace {

constexpr int icon_size = 256;
using IconPixels = std::array<std::uint8_t, icon_size * icon_size * 4>;

constexpr bool in_prompt(int x, int y) {
    // A ">" chevron and an underscore, the shape of a shell prompt.
    const int half_width = 14;
    if (x >= 64 && x <= 132 && y >= 72 && y <= 184) {
        const int centre_y = 128;
        const int dy = y > centre_y ? y - centre_y : centre_y - y;
        const int expected_x = 64 + dy * 68 / 56;
        if (x >= expected_x - half_width && x <= expected_x + half_width && dy <= 56) return true;
    }
    return x >= 140 && x <= 200 && y >= 170 && y <= 192;
}

constexpr IconPixels make_icon() {
    IconPixels px{};
    for (int y = 0; y < icon_size; ++y) {
        for (int x = 0; x < icon_size; ++x) {
            const int i = (y * icon_size + x) * 4;
            const bool border = x < 12 || y < 12 || x >= icon_size - 12 || y >= icon_size - 12;
            std::uint8_t r = 0x1a, g = 0x1b, b = 0x1e;  // the page's dark background
            if (border) r = 0x2c, g = 0x2e, b = 0x33;
            if (in_prompt(x, y)) r = 0x22, g = 0xb8, b = 0xcf;  // cyan
            px[i] = r;
            px[i + 1] = g;
            px[i + 2] = b;
            px[i + 3] = 0xff;
        }
    }
    return px;
}

constexpr IconPixels icon_pixels = make_icon();

}  // namespace

GdkPixbuf* default_window_icon() {
    return gdk_pixbuf_new_from_data(icon_pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon_size, icon_size,
                                    icon_size * 4, nullptr, nullptr);
}

}  // namespace shell
