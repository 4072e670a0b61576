/*
 * Derives a key from a password and a salt text with Argon2id, then seals or opens an export file
 * with AES-256-GCM. seal and open share decode_salt and argon2id_key, so both follow one set of
 * parameters, and these must equal the program's or neither side could read the other's files.
 * seal takes a salt text of other lengths too, while open expects 22 characters, which fixes its
 * offsets. Failures in decoding, key derivation or authentication are thrown as
 * std::runtime_error.
 */
#pragma once

// Export files built and opened from the documented byte layout with OpenSSL and libargon2
// directly, so the tests do not trust the program's own sealing or reading.

#include <argon2.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace exporttest {

using Bytes = std::vector<std::uint8_t>;

// The salt text through OpenSSL's padded decoder.
inline Bytes decode_salt(std::string_view text) {
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    // Four characters give three bytes: the 22 characters of salt16 are padded to 24 and need 18
    // bytes here.
    Bytes out(padded.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                                  static_cast<int>(padded.size()));
    if (n < 0) throw std::runtime_error("salt does not decode");
    // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped for each "=" added: 18
    // - 2 = 16 for salt16.
    out.resize(static_cast<std::size_t>(n) - (padded.size() - text.size()));
    return out;
}

inline std::array<std::uint8_t, 32> argon2id_key(std::string_view password, const Bytes& salt) {
    std::array<std::uint8_t, 32> key{};
    // Zeroed, so no secret, associated data or allocator is set, and with flags at 0 the library
    // does not wipe the password buffer that the const_cast below exposes.
    argon2_context ctx{};
    ctx.out = key.data();
    ctx.outlen = key.size();
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = 2;
    // In KiB, so 19 MiB of memory for each derivation.
    ctx.m_cost = 19456;
    ctx.lanes = 1;
    ctx.threads = 1;
    ctx.version = 0x13;
    // Also reached by a salt under Argon2's minimum of 8 bytes, so seal cannot make a file with
    // one.
    if (argon2id_ctx(&ctx) != ARGON2_OK) throw std::runtime_error("argon2id failed");
    return key;
}

// salt text, "|", nonce, AES-256-GCM ciphertext, tag.
inline Bytes seal(std::string_view salt_text, std::string_view password, std::string_view plaintext) {
    const auto key = argon2id_key(password, decode_salt(salt_text));
    // A fixed nonce makes the output repeatable: equal arguments give equal bytes.
    const std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Bytes file(salt_text.begin(), salt_text.end());
    file.push_back('|');
    file.insert(file.end(), nonce.begin(), nonce.end());
    // With salt16 this is 22 + 1 + 12 = 35, and the whole file is 51 bytes longer than the
    // plaintext.
    const std::size_t at = file.size();
    file.resize(at + plaintext.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, file.data() + at, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(plaintext.size()));
    // GCM adds no padding, so this writes no bytes; it completes the tag, which can be read only
    // afterwards.
    EVP_EncryptFinal_ex(ctx, file.data() + at + n, &m);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, file.data() + at + plaintext.size());
    EVP_CIPHER_CTX_free(ctx);
    return file;
}

inline constexpr std::string_view salt16 = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15

// The plaintext of a file as the export writes it: a 22-character salt text, then "|".
inline std::string open(const Bytes& file, std::string_view password) {
    // 51 is 22 + 1 + 12 + 16, the size for an empty plaintext. The size is tested first, so
    // file[22] exists and the subtraction below cannot wrap.
    if (file.size() < 51 || file[22] != '|') throw std::runtime_error("not the export layout");
    const auto key = argon2id_key(password, decode_salt(std::string(file.begin(), file.begin() + 22)));
    const std::uint8_t* nonce = file.data() + 23;
    const std::size_t n = file.size() - 51;
    std::string plain(n, '\0');
    // Copied out because the control call takes a pointer to non-const data and file is const.
    std::array<std::uint8_t, 16> tag{};
    std::copy(file.end() - 16, file.end(), tag.begin());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int out = 0;
    int fin = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &out, file.data() + 35,
                      static_cast<int>(n));
    // The tag must be set before the final call, which compares it with the one computed from the
    // ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    const int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + out, &fin);
    EVP_CIPHER_CTX_free(ctx);
    // plain already holds decrypted bytes at this point, but they count only once the tag matches,
    // so a mismatch throws instead of returning them.
    if (ok != 1) throw std::runtime_error("the file does not open");
    return plain;
}

}  // namespace exporttest
