#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_origin.hpp"

namespace shell {

// The request's path as a table path without its leading "/": query and fragment cut, one
// trailing "/" dropped, percent escapes decoded (bytes that are not UTF-8 become U+FFFD), and
// "index.html" for the root.
std::string request_path(std::string_view path);

// The file answering a request path (as the web view sent it, query and fragment included):
// the path itself, then path + ".html", path + "/index.html", and at last "/index.html". Null
// only when the table has no entry document.
const PageAsset* lookup_asset(std::span<const PageAsset> table, std::string_view path);

// The stored bytes decompressed into a fresh buffer.
base::Result<std::vector<std::uint8_t>> decompress_asset(const PageAsset& asset);

}  // namespace shell
