/*
 * Turns a JSON text into a password-protected file and back. The file is the salt as unpadded
 * base64 text, a '|', a 12-byte nonce, the ciphertext and a 16-byte GCM tag. Sealing and opening
 * derive the AES-256-GCM key through the same Argon2id call, from the password and the salt's raw
 * bytes, so its parameters and this layout must stay in step on both sides. Opening returns text
 * only once the tag has matched and the bytes are UTF-8.
 */
#include "commands/export_file.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "commands/export_json.hpp"
#include "crypto/crypto_manager.hpp"
#include "platform/utf8.hpp"

namespace commands {

using bridge::Bytes;
using bridge::Error;
using bridge::Result;

namespace {

// The release function is part of the type, so the deleter holds no state.
template <auto Free>
struct CFree {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CFree<EVP_CIPHER_CTX_free>>;

constexpr std::size_t salt_bytes = 16;
constexpr std::size_t nonce_bytes = 12;
constexpr std::size_t tag_bytes = 16;
// Outside both the base64 alphabet and is_salt_character, so the first one in a file ends the
// salt, even if later binary bytes hold the same value.
constexpr std::uint8_t separator = '|';

// A failed tag check cannot tell a wrong password from damaged bytes, hence one text for both.
constexpr const char* wrong_password_text = "Mot de passe incorrect ou fichier corrompu";

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard alphabet, no padding.
std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (const std::uint8_t b : bytes) {
        // At most 4 bits are held over here, so 12 are pending at most; older ones shift out of
        // the top or are masked off.
        bits = (bits << 8) | b;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out.push_back(base64_alphabet[(bits >> held) & 0x3F]);
        }
    }
    // Leftover bits are padded with zeros on the right: the byte 0xFF gives '/' for its top six
    // bits, then 11 becomes 110000, 'w'.
    if (held > 0) out.push_back(base64_alphabet[(bits << (6 - held)) & 0x3F]);
    return out;
}

// Standard alphabet, no padding, and the unused low bits of the last character must be zero, so
// each byte string has exactly one text.
std::optional<Bytes> base64_decode(std::string_view text) {
    // One character beyond a multiple of four carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        const auto value = base64_alphabet.find(c);
        if (value == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> held));
        }
    }
    // Two or four bits can be left over here. "/w" leaves 0000 and decodes to 0xFF; "/x" would
    // give the same byte but leaves 0001, so it is refused.
    if ((bits & ((1U << held) - 1)) != 0) return std::nullopt;
    return out;
}

// Wider than the base64 alphabet: '.' and '-' pass here, and base64_decode then refuses them with
// a different error.
bool is_salt_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '.' || c == '-';
}

// Argon2id version 19, m 19456 KiB, t 2, p 1, over the salt's bytes (not its text).
Result<crypto::DataKey> derive_export_key(std::string_view password, std::span<const std::uint8_t> salt) {
    std::array<std::uint8_t, 32> out{};
    const int rc = argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(),
                                     out.data(), out.size());
    if (rc != ARGON2_OK) return Error(std::string("Échec du hachage: ") + argon2_error_message(rc));
    crypto::DataKey key(out);
    // A plain memset of an array about to go out of scope may be optimised away; this call is not.
    OPENSSL_cleanse(out.data(), out.size());
    return key;
}

std::string cipher_error_text(std::string_view fallback) {
    // Takes the oldest queued error of this thread and drops the rest, so a later failure does not
    // report a stale one.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

// Salt and nonce are drawn afresh on each call, so the same JSON and password give different
// files. 16 salt bytes make 22 characters, so 100 bytes of JSON become 22 + 1 + 12 + 100 + 16 =
// 151.
Result<Bytes> seal_export_file(std::string_view json, std::string_view password) {
    std::array<std::uint8_t, salt_bytes> salt{};
    std::array<std::uint8_t, nonce_bytes> nonce{};
    if (RAND_bytes(salt.data(), salt.size()) != 1) {
        return Error("Échec du chiffrement: " + cipher_error_text("no random salt"));
    }
    const std::string salt_text = base64_encode(salt);
    auto key = derive_export_key(password, salt);
    if (!key) return std::move(key).error();
    if (RAND_bytes(nonce.data(), nonce.size()) != 1) {
        return Error("Échec du chiffrement: " + cipher_error_text("no random nonce"));
    }

    Bytes file(salt_text.begin(), salt_text.end());
    file.push_back(separator);
    file.insert(file.end(), nonce.begin(), nonce.end());
    const std::size_t body = file.size();
    // GCM ciphertext is as long as its plaintext, so OpenSSL can write it and the tag in place.
    file.resize(body + json.size() + tag_bytes);

    const CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    // The order matters: the tag exists only after the final step.
    const bool sealed =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), file.data() + body, &written,
                          reinterpret_cast<const unsigned char*>(json.data()),
                          static_cast<int>(json.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), file.data() + body + written, &final_written) == 1 &&
        static_cast<std::size_t>(written + final_written) == json.size() &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_bytes, file.data() + body + json.size()) ==
            1;
    if (!sealed) return Error("Échec du chiffrement: " + cipher_error_text("AES-256-GCM encryption failed"));
    return file;
}

Result<std::string> open_export_file(std::span<const std::uint8_t> file, std::string_view password) {
    const auto bar = std::find(file.begin(), file.end(), separator);
    if (bar == file.end()) return Error("Format de fichier invalide");
    const std::string salt_text(file.begin(), bar);
    if (!platform::is_valid_utf8(salt_text)) return Error("Salt invalide");
    if (salt_text.size() < 4 || salt_text.size() > 64 ||
        !std::all_of(salt_text.begin(), salt_text.end(), is_salt_character)) {
        return Error("Format de salt invalide");
    }
    const std::span<const std::uint8_t> rest(bar + 1, file.end());
    // Keeps first() and subspan() below within range; `rest` is empty when the bar is the last
    // byte.
    if (rest.size() < nonce_bytes) return Error("Données trop courtes");

    const auto salt = base64_decode(salt_text);
    if (!salt) return Error("Échec du hachage: salt is not unpadded base64");
    auto key = derive_export_key(password, *salt);
    if (!key) return std::move(key).error();

    const auto nonce = rest.first(nonce_bytes);
    const auto sealed = rest.subspan(nonce_bytes);
    // Without this the unsigned subtraction below would wrap.
    if (sealed.size() < tag_bytes) return Error(wrong_password_text);
    const auto ciphertext = sealed.first(sealed.size() - tag_bytes);
    std::array<std::uint8_t, tag_bytes> tag{};
    std::copy(sealed.end() - tag_bytes, sealed.end(), tag.begin());

    std::string plain(ciphertext.size(), '\0');
    const CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // Decryption writes to `plain` before anything is verified; the final step compares the tag,
    // which must be set by then. An empty ciphertext skips the update and leaves `written` at 0.
    const bool opened =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce.data()) == 1 &&
        (ciphertext.empty() || EVP_DecryptUpdate(ctx.get(), out, &written, ciphertext.data(),
                                                 static_cast<int>(ciphertext.size())) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_bytes, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) == 1;
    // A failed opening can leave entries in the thread's error queue, which cipher_error_text
    // would later report as its own.
    ERR_clear_error();
    if (!opened) {
        wipe_text(plain);
        return Error(wrong_password_text);
    }
    // The tag proves the bytes are those that were sealed, not that they are text:
    // seal_export_file takes any bytes.
    if (!platform::is_valid_utf8(plain)) {
        wipe_text(plain);
        return Error("Données déchiffrées invalides");
    }
    return plain;
}

}  // namespace commands
