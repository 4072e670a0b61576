#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace crypto {

inline constexpr std::size_t gcm_key_size = 32;
inline constexpr std::size_t gcm_nonce_size = 12;
inline constexpr std::size_t gcm_tag_size = 16;

// The cipher's one text for every failure: it must say nothing about the key or the data.
inline constexpr const char* cipher_error_text = "aead error";

// AES-256-GCM with a 96-bit nonce and no associated data: the ciphertext followed by the 16-byte tag.
base::Result<std::vector<std::uint8_t>> aes256gcm_seal(std::span<const std::uint8_t, gcm_key_size> key,
                                                       std::span<const std::uint8_t, gcm_nonce_size> nonce,
                                                       std::span<const std::uint8_t> plaintext);

// The inverse: refuses a tag that does not verify, or input shorter than the tag.
base::Result<std::vector<std::uint8_t>> aes256gcm_open(std::span<const std::uint8_t, gcm_key_size> key,
                                                       std::span<const std::uint8_t, gcm_nonce_size> nonce,
                                                       std::span<const std::uint8_t> sealed);

// Fills the buffer from the operating system's random source (through OpenSSL's generator).
base::Status random_bytes(std::span<std::uint8_t> out);

}  // namespace crypto
