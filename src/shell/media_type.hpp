#pragma once

#include <string_view>

namespace shell {

// The media type answered for a path, by its extension; unknown ones are plain bytes.
std::string_view media_type_for(std::string_view path);

}  // namespace shell
