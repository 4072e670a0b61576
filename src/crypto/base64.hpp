#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace crypto {

// Standard Base64 alphabet (RFC 4648 section 4) without "=" padding, as PHC strings write it.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The exact inverse of base64_encode: refuses padding, characters outside the alphabet, a length
// that leaves a single character over and non-zero unused bits in the last character.
base::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace crypto
