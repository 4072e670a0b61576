#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace shell {

// One file of the page's build output, compressed with Brotli when the program was built.
struct PageAsset {
    std::string_view key;  // "/index.html", "/assets/index-1a2b3c4d.js", ...
    std::string_view media_type;
    std::span<const std::uint8_t> compressed;
};

// The table generated from ui/dist at build time; read-only, sorted by key.
std::span<const PageAsset> page_assets();

}  // namespace shell
