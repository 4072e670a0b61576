#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// The number of a connection id text, SSH place or local shell alike: an optional "+", then one or
// more ASCII digits that fit in 64 bits unsigned; leading zeros are fine.
inline std::optional<std::uint64_t> parse_id_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t number = 0;
    // Unsigned from_chars takes digits only: no sign, no blank; too large is an error.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// The name under which the input lane orders a terminal's keystrokes: its number, so that every
// id text of one terminal ("7", "07", "+7") gives one name. An id that names nothing keeps its
// text; its calls fail before they write.
inline std::string terminal_order_name(std::optional<std::uint64_t> number, std::string_view id) {
    return number ? std::to_string(*number) : "?" + std::string(id);
}

}  // namespace commands
