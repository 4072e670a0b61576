#pragma once

// The page's origin and its entry. Header-only: the web-process extension checks it too.

#include <string_view>

namespace shell {

inline constexpr std::string_view page_origin = "tavro://localhost";
inline constexpr std::string_view page_entry = "tavro://localhost/";

// True for an address on the page's own origin ("tavro://localhost" and below it).
inline bool is_page_origin_uri(std::string_view uri) {
    if (!uri.starts_with(page_origin)) return false;
    const std::string_view rest = uri.substr(page_origin.size());
    return rest.empty() || rest.front() == '/';
}

}  // namespace shell
