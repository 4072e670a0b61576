#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "export_format/export_json.hpp"

// The reader must never crash; what it reads, the writer writes back and the reader reads again
// to the same text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = export_format::read_export_json(text);
    if (!read.ok()) {
        if (read.error().message().find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    const std::string written = export_format::write_export_json(read.value());
    const auto again = export_format::read_export_json(written);
    if (!again.ok() || export_format::write_export_json(again.value()) != written) std::abort();
    return 0;
}
