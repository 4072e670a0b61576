#pragma once

#include <string>
#include <string_view>

namespace shell {

// Decodes %XX escapes into bytes. A "%" not followed by two hex digits stays as it is and sets
// `malformed`; so does an escape of the NUL byte, which is kept.
std::string percent_decode(std::string_view text, bool& malformed);

}  // namespace shell
