#pragma once

#include <array>
#include <cstdint>

namespace crypto {

// 32 bytes of key material that wipe themselves when destroyed.
class DataKey {
public:
    DataKey() { bytes_.fill(0); }
    explicit DataKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
    DataKey(const DataKey&) = default;
    DataKey& operator=(const DataKey&) = default;
    ~DataKey();

    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }

private:
    std::array<std::uint8_t, 32> bytes_;
};

}  // namespace crypto
