#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bridge/args.hpp"
#include "bridge/error.hpp"

// The session export file: the salt text, "|", then the AES-256-GCM nonce (12 bytes), the
// ciphertext of the JSON text and the tag (16 bytes), under a key that Argon2id derives from the
// export password and the bytes the salt text decodes to. No magic number, no associated data.
namespace commands {

// A fresh salt and nonce for every file; the result is the JSON text's length plus 51 bytes.
bridge::Result<bridge::Bytes> seal_export_file(std::string_view json, std::string_view password);

// The JSON text of a file, checked to be UTF-8 (the caller wipes it). Each failure is the import's
// own answer text.
bridge::Result<std::string> open_export_file(std::span<const std::uint8_t> file, std::string_view password);

}  // namespace commands
