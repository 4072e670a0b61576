/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface, and fills buffers
 * with random bytes. Sealing appends the tag to the ciphertext, and opening splits it off again
 * and hands out the text only once the tag has verified. Each call makes its own cipher context,
 * freed on every return path, so calls share no state. The caller supplies the nonce and must not
 * repeat it under the same key.
 */
#include "crypto/aes_gcm.hpp"

#include <climits>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/c_free.hpp"
#include "platform/wipe.hpp"

namespace crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, platform::CFree<EVP_CIPHER_CTX_free>>;

base::Error cipher_error() {
    return base::Error(cipher_error_text);
}

}  // namespace

base::Result<std::vector<std::uint8_t>> aes256gcm_seal(std::span<const std::uint8_t, gcm_key_size> key,
                                                       std::span<const std::uint8_t, gcm_nonce_size> nonce,
                                                       std::span<const std::uint8_t> plaintext) {
    // EVP lengths are int. Leaving room for the tag also keeps the sealed result within the
    // INT_MAX that aes256gcm_open accepts.
    if (plaintext.size() > INT_MAX - gcm_tag_size) return cipher_error();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return cipher_error();
    // 12 bytes is GCM's default IV length, so no length control is needed.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return cipher_error();
    std::vector<std::uint8_t> out(plaintext.size() + gcm_tag_size);
    int len = 0;
    // An empty plaintext skips this call and leaves len at 0; the result is then the 16-byte tag
    // alone.
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                                static_cast<int>(plaintext.size())) != 1)
        return cipher_error();
    // GCM writes nothing at the end; the scratch buffer keeps the pointer valid for an empty text.
    std::uint8_t scratch[gcm_tag_size];
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), scratch, &tail) != 1 || tail != 0) return cipher_error();
    if (static_cast<std::size_t>(len) != plaintext.size()) return cipher_error();
    // The tag exists only after the final call, and goes right behind the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, gcm_tag_size, out.data() + plaintext.size()) !=
        1)
        return cipher_error();
    return out;
}

base::Result<std::vector<std::uint8_t>> aes256gcm_open(std::span<const std::uint8_t, gcm_key_size> key,
                                                       std::span<const std::uint8_t, gcm_nonce_size> nonce,
                                                       std::span<const std::uint8_t> sealed) {
    if (sealed.size() < gcm_tag_size || sealed.size() > INT_MAX) return cipher_error();
    // 45 sealed bytes are 29 of ciphertext and 16 of tag; exactly 16 are an empty text.
    const std::size_t text_size = sealed.size() - gcm_tag_size;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return cipher_error();
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return cipher_error();
    std::vector<std::uint8_t> out(text_size);
    int len = 0;
    if (text_size > 0 &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(text_size)) != 1)
        return cipher_error();
    // OpenSSL only reads the expected tag, but its signature takes a mutable pointer.
    std::uint8_t tag[gcm_tag_size];
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(text_size), sealed.end(), tag);
    // The expected tag must be set before EVP_DecryptFinal_ex, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, gcm_tag_size, tag) != 1) return cipher_error();
    std::uint8_t scratch[gcm_tag_size];
    int tail = 0;
    // The update above has already written plaintext into `out`, but only this call shows whether
    // it is authentic. On failure the buffer is wiped, so no unverified text leaves the function.
    if (EVP_DecryptFinal_ex(ctx.get(), scratch, &tail) != 1 || tail != 0 ||
        static_cast<std::size_t>(len) != text_size) {
        platform::wipe_bytes(out.data(), out.size());
        return cipher_error();
    }
    return out;
}

base::Status random_bytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length, so a larger buffer is refused before the cast could cut its
    // size.
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return base::Error("the random source failed");
    return {};
}

}  // namespace crypto
