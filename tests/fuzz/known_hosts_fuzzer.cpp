#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ssh/known_host_keys.hpp"

// A line read back must write out as a line that reads back the same; any host text must
// survive encoding and never leave a byte that could split or forge a line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto line = ssh::parse_known_host_line(input)) {
        const auto again = ssh::parse_known_host_line(ssh::format_known_host_line(*line));
        if (!again || again->host != line->host || again->port != line->port ||
            again->key.type != line->key.type || again->key.base64 != line->key.base64) {
            std::abort();
        }
    }

    const std::string encoded = ssh::encode_known_host(input);
    for (const char c : encoded) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || c == '#' || c == ',' || c == '[' || c == ']') std::abort();
    }
    if (ssh::decode_known_host(encoded) != std::string(input)) std::abort();
    (void)ssh::decode_known_host(input);
    return 0;
}
