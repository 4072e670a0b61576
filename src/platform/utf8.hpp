#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at bytes[at] (no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when it is ill-formed or cut short.
std::size_t well_formed_length(std::string_view bytes, std::size_t at);

// Characters (Unicode scalar values) of a valid UTF-8 text: "été" is 3.
std::size_t count_scalar_values(std::string_view utf8);

// The start of `bytes` up to `count` characters, an ill-formed byte counted as one: what an error
// text quotes of a value that may be megabytes.
std::string_view leading_characters(std::string_view bytes, std::size_t count);

// Each ill-formed sequence (maximal subpart) becomes U+FFFD; the rest is kept.
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes a byte stream read in pieces: a sequence cut at the end of one piece is kept back and
// completed by the next, instead of becoming U+FFFD.
class Utf8Stream {
public:
    std::string decode(std::string_view chunk);
    // Whatever is still held back, as replacement characters (the stream has ended).
    std::string finish();

private:
    std::string pending_;
};

}  // namespace platform
