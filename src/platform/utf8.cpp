/*
 * Validates, measures and repairs UTF-8 around one scanner, sequence_length, which judges a single
 * sequence and tells an ill-formed one from one cut by the end of the input. decode_into walks a
 * text with it, copying good sequences and putting U+FFFD for bad ones. Whole-text decoding
 * replaces a cut tail, while Utf8Stream carries it in pending_ to the next chunk, so finish must
 * follow the last decode.
 */
#include "platform/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace platform {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at s[i], 0 when ill-formed; `complete` false when the bytes
// so far are a valid prefix cut by the end of the input.
std::size_t sequence_length(std::string_view s, std::size_t i, bool& complete, std::size_t& valid_prefix) {
    complete = true;
    valid_prefix = 0;
    // Read without a bounds check, so i must be below s.size().
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // Only the second byte's range narrows: ED A0 80 would be the surrogate U+D800, and A0 >
        // 9F rejects it with valid_prefix at 1.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    valid_prefix = 1;
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            complete = false;
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        ++valid_prefix;
    }
    return len;
}

// Decodes s into out; returns how many trailing bytes form a cut sequence (kept back when
// `keep_tail`, else replaced).
std::size_t decode_into(std::string_view s, std::string& out, bool keep_tail) {
    std::size_t i = 0;
    while (i < s.size()) {
        bool complete;
        std::size_t prefix;
        const std::size_t len = sequence_length(s, i, complete, prefix);
        if (len > 0) {
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        if (!complete) {
            if (keep_tail) return s.size() - i;
            out.append(replacement);
            return 0;
        }
        out.append(replacement);
        // F0 9F 41 has a prefix of 2: one U+FFFD, then 41 is read afresh. A stray 80 has prefix 0,
        // and the minimum of 1 keeps the loop moving.
        i += prefix > 0 ? prefix : 1;
    }
    return 0;
}

}  // namespace

std::size_t well_formed_length(std::string_view bytes, std::size_t at) {
    bool complete = true;
    std::size_t valid_prefix = 0;
    return sequence_length(bytes, at, complete, valid_prefix);
}

std::size_t count_scalar_values(std::string_view utf8) {
    std::size_t n = 0;
    // Counts every byte but continuation bytes (10xxxxxx), so the result holds only for valid
    // text.
    for (const char c : utf8)
        if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
    return n;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        bool complete;
        std::size_t prefix;
        const std::size_t len = sequence_length(bytes, i, complete, prefix);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string_view leading_characters(std::string_view bytes, std::size_t count) {
    std::size_t at = 0;
    // A cut sequence counts byte by byte here: E2 82 at the end is two characters, though decoding
    // makes it one U+FFFD.
    for (; count > 0 && at < bytes.size(); --count)
        at += std::max<std::size_t>(well_formed_length(bytes, at), 1);
    return bytes.substr(0, at);
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_into(bytes, out, false);
    return out;
}

std::string Utf8Stream::decode(std::string_view chunk) {
    std::string input = std::move(pending_);
    input.append(chunk);
    std::string out;
    out.reserve(input.size());
    const std::size_t tail = decode_into(input, out, true);
    // At most three bytes stay: "a" then C3 returns "a" and keeps C3.
    pending_ = input.substr(input.size() - tail);
    return out;
}

std::string Utf8Stream::finish() {
    // The held bytes are one cut sequence, hence a single U+FFFD.
    std::string out = pending_.empty() ? std::string() : std::string(replacement);
    pending_.clear();
    return out;
}

}  // namespace platform
