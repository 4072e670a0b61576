#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "bridge/args.hpp"
#include "crypto/crypto_manager.hpp"

// The session export file: the salt text, "|", then the AES-256-GCM nonce (12 bytes), the
// ciphertext of the JSON text and the tag (16 bytes), under a key that Argon2id derives from the
// export password and the bytes the salt text decodes to. No magic number, no associated data.
namespace export_format {

// The largest export file: an import refuses a larger one before it looks inside ("Format de
// fichier invalide"), and an export that would be larger fails, so that no export is written that
// could not be imported. A session with the largest key OpenSSH writes (RSA 16384 bits, about 12.7
// KB of text) takes about 13 KB of the JSON text, so this holds over a thousand such sessions, and
// some 20,000 with ed25519 keys. The page refuses a larger file before it reads it.
inline constexpr std::size_t max_export_file_bytes = 16u << 20;

// A fresh salt and nonce for every file; the result is the JSON text's length plus 51 bytes.
base::Result<bridge::Bytes> seal_export_file(std::string_view json, std::string_view password);

// A file whose layout passed the import's checks, split before any key is derived: the salt text
// and, pointing into the file, the 12-byte nonce and the ciphertext with its tag.
struct ExportFileParts {
    std::string salt_text;
    std::span<const std::uint8_t> nonce;
    std::span<const std::uint8_t> sealed;
};

// The layout checks alone (separator, salt text, length), cheap enough to run on any input.
base::Result<ExportFileParts> split_export_file(std::span<const std::uint8_t> file);

// The salt bytes that the salt text decodes to; a text that does not decode fails as a derivation.
base::Result<std::vector<std::uint8_t>> decode_export_salt(std::string_view salt_text);

// The JSON text of split parts under the export key, checked to be UTF-8.
base::Result<std::string> open_export_parts(const ExportFileParts& parts, const crypto::DataKey& key);

// The JSON text of a file, checked to be UTF-8 (the caller wipes it). Each failure is the import's
// own answer text.
base::Result<std::string> open_export_file(std::span<const std::uint8_t> file, std::string_view password);

}  // namespace export_format
