/*
 * Converts between bytes and unpadded Base64 text. Encoding takes three bytes at a time and ends
 * with a shorter group, while decoding runs the characters through a bit accumulator and a reverse
 * table built at compile time from the same alphabet. The decoder refuses whatever the encoder
 * could not have written.
 */
#include "crypto/base64.hpp"

#include <array>

namespace crypto {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse() {
    std::array<std::int8_t, 256> r{};
    // -1 marks a byte outside the alphabet; 0 cannot, since it is the value of 'A'.
    r.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return r;
}
constexpr auto reverse = make_reverse();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // The exact length, 4n/3 rounded up: 16 bytes give 66 / 3 = 22 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left over fills two characters, the second padded with four zero bits; two bytes
    // fill three, with two zero bits.
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

base::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // A single character over carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return base::Error("invalid Base64 length");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = reverse[static_cast<unsigned char>(c)];
        if (v < 0) return base::Error("invalid Base64 character");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Drops the bits just written, so that `acc` ends up holding only the unused ones.
            // "TQ" gives 77 ('M') with 0 left over; "TR" gives the same byte with 1 left over and
            // is refused below.
            acc &= (1u << bits) - 1;
        }
    }
    // Only one text encodes each byte string: the bits left over must be zero.
    if (acc != 0) return base::Error("invalid Base64 trailing bits");
    return out;
}

}  // namespace crypto
