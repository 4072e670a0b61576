#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/base64.hpp"
#include "crypto/phc.hpp"

// The PHC parser never crashes, and whatever it accepts as a hash is canonical B64: encoding the
// decoded bytes gives the field back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto phc = crypto::parse_phc(text);
    if (phc && phc->hash) {
        const std::string field = crypto::base64_encode(*phc->hash);
        if (!text.ends_with("$" + field)) std::abort();
    }
    const auto decoded = crypto::base64_decode(text);
    if (decoded && crypto::base64_encode(*decoded) != text) std::abort();
    return 0;
}
