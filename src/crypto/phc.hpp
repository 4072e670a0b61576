#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace crypto {

// One PHC string: $id[$v=version][$name=value,...][$salt[$hash]].
struct PhcString {
    struct Param {
        std::string name;
        std::string value;
    };
    std::string algorithm;
    std::optional<std::uint32_t> version;
    std::vector<Param> params;
    std::optional<std::string> salt;                // the field as written
    std::optional<std::vector<std::uint8_t>> hash;  // decoded from B64

    // The value of a parameter, or none.
    std::optional<std::string_view> param(std::string_view name) const;
};

// A PHC decimal value: digits without sign or leading zeros, within 32 bits.
std::optional<std::uint32_t> phc_decimal(std::string_view text);

// Parses the whole text; anything it does not describe is an error with a short reason.
base::Result<PhcString> parse_phc(std::string_view text);

}  // namespace crypto
