#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace crypto {

using Bytes = std::vector<std::uint8_t>;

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

// Every cryptographic step of the account store. Argon2id v19, m 19,456 KiB, t 2, p 1, 32-byte
// output for both the password hash (a PHC string) and the data key; AES-256-GCM for secrets.
class CryptoManager {
public:
    // A new PHC string for the password, with a fresh 16-byte salt.
    static base::Result<std::string> hash_password(std::string_view password);

    // False for a wrong password and for a well-formed PHC string of another algorithm; an error
    // only when the string is not PHC at all. An account whose hash is of another kind is refused
    // before it gets here.
    static base::Result<bool> verify_password(std::string_view password, std::string_view stored_hash);

    // Argon2id of the password with exactly the salt bytes given.
    static base::Result<DataKey> derive_key_argon2id(std::string_view password,
                                                     std::span<const std::uint8_t> salt);

    // The salt field of a PHC string as written (its text, not the bytes it encodes).
    static base::Result<std::string> extract_salt_from_argon2(std::string_view stored_hash);

    // nonce (12) || ciphertext || tag (16), with a fresh nonce.
    static base::Result<Bytes> encrypt(std::span<const std::uint8_t> plaintext, const DataKey& key);
    static base::Result<Bytes> encrypt(std::string_view plaintext, const DataKey& key);

    // Opens a sealed value and requires UTF-8 text inside.
    static base::Result<std::string> decrypt(std::span<const std::uint8_t> sealed, const DataKey& key);
    // Opens a sealed value whatever bytes it holds (re-sealing keeps them exactly).
    static base::Result<Bytes> decrypt_bytes(std::span<const std::uint8_t> sealed, const DataKey& key);
};

}  // namespace crypto
