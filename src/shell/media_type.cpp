/*
 * Looks up the last extension of a path's file name in a small fixed table, with an exact,
 * case-sensitive comparison.
 */
#include "shell/media_type.hpp"

#include <array>
#include <utility>

namespace shell {

std::string_view media_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
        {".map", "application/json"},
    }};
    // Only the last component is searched, so the dot in "/v1.2/readme" is not taken for an
    // extension.
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The last dot decides: "app.js.map" is looked up as ".map" and gives "application/json".
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = name.substr(dot);
        for (const auto& [e, type] : types)
            if (e == ext) return type;
    }
    return "application/octet-stream";
}

}  // namespace shell
