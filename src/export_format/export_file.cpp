/*
 * Seals the export's JSON text under a password and opens such a file again. Sealing draws a salt
 * and a nonce, derives the key and joins the pieces; opening runs the same path backwards in
 * separate steps: split, decode the salt, derive the key, decrypt. The cheap layout checks come
 * before the costly key derivation.
 */
#include "export_format/export_file.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "crypto/aes_gcm.hpp"
#include "crypto/base64.hpp"
#include "crypto/crypto_manager.hpp"
#include "export_format/export_json.hpp"
#include "platform/utf8.hpp"
#include "platform/wipe.hpp"

namespace export_format {

using base::Error;
using base::Result;
using bridge::Bytes;
using crypto::gcm_nonce_size;

namespace {

// 16 bytes are 128 bits, which unpadded base64 writes as 22 characters; with the separator, nonce
// and tag that makes 22 + 1 + 12 + 16 = 51 bytes of overhead. A change here must also change the
// 22 below.
constexpr std::size_t salt_size = 16;
constexpr std::uint8_t separator = '|';
// The salt text, the separator, the nonce and the tag around the ciphertext.
constexpr std::size_t file_overhead_bytes = 22 + 1 + gcm_nonce_size + crypto::gcm_tag_size;

// One text for both causes, because a failed GCM tag check cannot tell a wrong key from altered
// data.
constexpr const char* wrong_password_text = "Mot de passe incorrect ou fichier corrompu";

// The separator is not among these, so it cannot occur inside an accepted salt text.
bool is_salt_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '.' || c == '-';
}

// The same Argon2id settings as the data key, but over the salt's bytes rather than its text.
Result<crypto::DataKey> derive_export_key(std::string_view password, std::span<const std::uint8_t> salt) {
    auto key = crypto::CryptoManager::derive_key_argon2id(password, salt);
    if (!key) return Error("Échec du hachage: " + key.error().message());
    return key;
}

}  // namespace

Result<Bytes> seal_export_file(std::string_view json, std::string_view password) {
    // Tested before the key derivation, so an oversized export fails early. The longest JSON text
    // that passes is 16777216 - 51 = 16777165 bytes.
    if (json.size() + file_overhead_bytes > max_export_file_bytes) {
        return Error("Échec de la sérialisation: the export would take " +
                     std::to_string(json.size() + file_overhead_bytes) + " bytes, more than the " +
                     std::to_string(max_export_file_bytes) + " an import reads");
    }
    std::array<std::uint8_t, salt_size> salt{};
    std::array<std::uint8_t, gcm_nonce_size> nonce{};
    if (auto drawn = crypto::random_bytes(salt); !drawn) {
        return Error("Échec du chiffrement: " + drawn.error().message());
    }
    const std::string salt_text = crypto::base64_encode(salt);
    // Takes the raw salt; an import gets the same bytes back by decoding the salt text, and so the
    // same key.
    auto key = derive_export_key(password, salt);
    if (!key) return std::move(key).error();
    if (auto drawn = crypto::random_bytes(nonce); !drawn) {
        return Error("Échec du chiffrement: " + drawn.error().message());
    }
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(json.data()),
                                              json.size());
    auto sealed = crypto::aes256gcm_seal(key->bytes(), nonce, plain);
    if (!sealed) return Error("Échec du chiffrement: " + sealed.error().message());

    Bytes file(salt_text.begin(), salt_text.end());
    file.push_back(separator);
    file.insert(file.end(), nonce.begin(), nonce.end());
    file.insert(file.end(), sealed->begin(), sealed->end());
    return file;
}

Result<ExportFileParts> split_export_file(std::span<const std::uint8_t> file) {
    if (file.size() > max_export_file_bytes) return Error("Format de fichier invalide");
    // The first separator counts: the nonce and ciphertext are arbitrary bytes and may well
    // contain '|' themselves.
    const auto bar = std::find(file.begin(), file.end(), separator);
    if (bar == file.end()) return Error("Format de fichier invalide");
    std::string salt_text(file.begin(), bar);
    if (!platform::is_valid_utf8(salt_text)) return Error("Salt invalide");
    if (salt_text.size() < 4 || salt_text.size() > 64 ||
        !std::all_of(salt_text.begin(), salt_text.end(), is_salt_character)) {
        return Error("Format de salt invalide");
    }
    const std::span<const std::uint8_t> rest(bar + 1, file.end());
    if (rest.size() < gcm_nonce_size) return Error("Données trop courtes");
    // Both spans point into `file`, whose bytes must outlive the returned parts; only the salt
    // text is a copy. The tag's length is not checked at this stage.
    return ExportFileParts{std::move(salt_text), rest.first(gcm_nonce_size), rest.subspan(gcm_nonce_size)};
}

Result<std::vector<std::uint8_t>> decode_export_salt(std::string_view salt_text) {
    auto salt = crypto::base64_decode(salt_text);
    if (!salt) return Error("Échec du hachage: " + salt.error().message());
    return salt;
}

Result<std::string> open_export_parts(const ExportFileParts& parts, const crypto::DataKey& key) {
    // first<> needs at least 12 bytes in the nonce span, which split_export_file guarantees.
    auto opened = crypto::aes256gcm_open(key.bytes(), parts.nonce.first<gcm_nonce_size>(), parts.sealed);
    if (!opened) return Error(wrong_password_text);
    std::string plain(opened->begin(), opened->end());
    // `plain` now holds a copy, so the decrypted buffer is overwritten before it is freed.
    platform::wipe_bytes(opened->data(), opened->size());
    if (!platform::is_valid_utf8(plain)) {
        wipe_text(plain);
        return Error("Données déchiffrées invalides");
    }
    return plain;
}

Result<std::string> open_export_file(std::span<const std::uint8_t> file, std::string_view password) {
    const auto parts = split_export_file(file);
    if (!parts) return parts.error();
    const auto salt = decode_export_salt(parts->salt_text);
    if (!salt) return salt.error();
    const auto key = derive_export_key(password, *salt);
    if (!key) return key.error();
    return open_export_parts(*parts, *key);
}

}  // namespace export_format
