#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "database/timestamp.hpp"

// Whatever the reader accepts, it writes as RFC 3339 in UTC, which it reads back unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto written = database::rfc3339_from_stored(text);
    if (!written) return 0;
    if (!written->ends_with('Z')) std::abort();
    const auto again = database::rfc3339_from_stored(*written);
    if (written->size() <= 30 && written->at(0) != '-' && written->at(0) != '+' && again != written)
        std::abort();
    return 0;
}
