#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/utf8.hpp"

// Decoding in pieces must give what decoding the whole gives, and always valid UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::string whole = platform::decode_utf8_lossy(all);
    platform::Utf8Stream stream;
    std::string pieces;
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    pieces += stream.decode(all.substr(0, cut));
    pieces += stream.decode(all.substr(cut));
    pieces += stream.finish();
    if (!platform::is_valid_utf8(whole) || pieces != whole) std::abort();
    return 0;
}
