/*
 * Hashes and checks passwords, derives data keys and seals values, on top of libargon2 and this
 * folder's AES-GCM, Base64 and PHC code. Hashing and key derivation use the fixed costs below,
 * whereas verification takes its costs, version and output length from the stored string. All
 * three end in run_argon2id. The key from derive_key_argon2id has the size encrypt and the decrypt
 * pair need, and those keep the nonce in front of the sealed bytes, so a value can be opened with
 * the key alone.
 */
#include "crypto/crypto_manager.hpp"

#include <argon2.h>
#include <sys/mman.h>

#include <openssl/crypto.h>

#include "crypto/aes_gcm.hpp"
#include "crypto/base64.hpp"
#include "crypto/phc.hpp"
#include "platform/utf8.hpp"
#include "platform/wipe.hpp"

namespace crypto {

namespace {

using base::Error;
using base::Result;

// hash_password also writes these costs out as literal text, so a change here must be made there
// too. derive_key_argon2id uses them as well: other values give another key for the same password
// and salt, and data sealed under the old key no longer opens.
constexpr std::uint32_t memory_kib = 19456;
constexpr std::uint32_t passes = 2;
constexpr std::uint32_t lanes = 1;
constexpr std::size_t output_size = 32;
constexpr std::size_t salt_size = 16;

struct Argon2Params {
    std::uint32_t memory_kib;
    std::uint32_t passes;
    std::uint32_t lanes;
    std::size_t output_size;
    // Version 1.3 is 0x13, the 19 in a PHC string; argon2id_matches replaces it with the version
    // of the stored hash.
    std::uint32_t version = ARGON2_VERSION_13;
};

// The bounds libargon2 would refuse, checked before any memory is taken.
Result<Argon2Params> build_params(std::uint32_t m, std::uint32_t t, std::uint32_t p, std::size_t out) {
    const char* reason = nullptr;
    if (p < ARGON2_MIN_LANES || p > ARGON2_MAX_LANES)
        reason = "parallelism out of range";
    else if (t < ARGON2_MIN_TIME)
        reason = "time cost too small";
    else if (static_cast<std::uint64_t>(m) < 8ull * p)
        reason = "memory cost too small";
    else if (out < ARGON2_MIN_OUTLEN || out > ARGON2_MAX_OUTLEN)
        reason = "output length out of range";
    if (reason != nullptr) return Error("Failed to build Argon2 params", {reason});
    return Argon2Params{m, t, p, out};
}

// The hash's memory (19 MiB) is mapped for it alone and unmapped when it is done: taken through
// malloc, it stayed with the worker thread's heap after each login, tens of MiB for good.
int map_hash_memory(std::uint8_t** memory, std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not a null pointer.
    if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = static_cast<std::uint8_t*>(p);
    return ARGON2_OK;
}

void unmap_hash_memory(std::uint8_t* memory, std::size_t size) {
    ::munmap(memory, size);
}

// Argon2id into `out`; answers libargon2's code.
int run_argon2id(std::string_view password, std::span<const std::uint8_t> salt, const Argon2Params& params,
                 std::span<std::uint8_t> out) {
    // Both sizes are checked before they are narrowed to 32 bits below; a longer password would
    // otherwise be hashed only in part.
    if (password.size() > ARGON2_MAX_PWD_LENGTH) return ARGON2_PWD_TOO_LONG;
    if (salt.size() > ARGON2_MAX_SALT_LENGTH) return ARGON2_SALT_TOO_LONG;
    // libargon2 takes mutable pointers; it gets copies, and wipes the password copy itself.
    std::vector<std::uint8_t> pwd(password.begin(), password.end());
    std::vector<std::uint8_t> salt_copy(salt.begin(), salt.end());
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    // An empty input is passed as null with length 0. libargon2 accepts that for the password but
    // answers a salt under 8 bytes with an error code.
    ctx.pwd = pwd.empty() ? nullptr : pwd.data();
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = salt_copy.empty() ? nullptr : salt_copy.data();
    ctx.saltlen = static_cast<std::uint32_t>(salt_copy.size());
    ctx.t_cost = params.passes;
    ctx.m_cost = params.memory_kib;
    ctx.lanes = params.lanes;
    // The thread count affects speed only; the lane count is part of the hash.
    ctx.threads = params.lanes;
    ctx.version = params.version;
    ctx.flags = ARGON2_FLAG_CLEAR_PASSWORD;
    // The two callbacks belong together: memory from mmap must go back through munmap, not free.
    ctx.allocate_cbk = map_hash_memory;
    ctx.free_cbk = unmap_hash_memory;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    // libargon2 clears the password only once it starts hashing. This wipe also covers a context
    // it rejects before that.
    platform::wipe_bytes(pwd.data(), pwd.size());
    return rc;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Recomputes the hash that a parsed argon2id PHC string names; false for anything it cannot run.
bool argon2id_matches(std::string_view password, const PhcString& phc) {
    if (phc.algorithm != "argon2id" || !phc.salt || !phc.hash) return false;
    // A PHC string without a version field means Argon2 version 1.0, so the newer default must not
    // be assumed here.
    const std::uint32_t version = phc.version.value_or(ARGON2_VERSION_10);
    if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) return false;
    std::optional<std::uint32_t> m, t, p;
    // The parameters may come in any order, and parse_phc has already refused duplicates, so none
    // overwrites an earlier one.
    for (const auto& param : phc.params) {
        const auto value = phc_decimal(param.value);
        if (!value) return false;
        if (param.name == "m")
            m = value;
        else if (param.name == "t")
            t = value;
        else if (param.name == "p")
            p = value;
        else
            return false;  // a secret key id or associated data we do not hold
    }
    if (!m || !t || !p) return false;
    // parse_phc checks only the characters of the salt; whether it decodes is found out here.
    const auto salt = base64_decode(*phc.salt);
    if (!salt) return false;
    // The output length comes from the stored hash, because Argon2 mixes it into the result: a
    // shorter hash is not a prefix of a longer one.
    auto params = build_params(*m, *t, *p, phc.hash->size());
    if (!params) return false;
    params->version = version;
    std::vector<std::uint8_t> computed(phc.hash->size());
    const bool ran = run_argon2id(password, *salt, *params, computed) == ARGON2_OK;
    // The comparison takes the same time wherever the bytes differ. `ran` comes first so that the
    // zero-filled buffer of a failed run is never compared.
    const bool same = ran && CRYPTO_memcmp(computed.data(), phc.hash->data(), computed.size()) == 0;
    platform::wipe_bytes(computed.data(), computed.size());
    return same;
}

}  // namespace

Result<std::string> CryptoManager::hash_password(std::string_view password) {
    std::array<std::uint8_t, salt_size> salt{};
    if (auto s = random_bytes(salt); !s) return Error("Password hashing failed: " + s.error().message());
    const auto params = build_params(memory_kib, passes, lanes, output_size);
    if (!params) return params.error();
    std::array<std::uint8_t, output_size> hash{};
    if (const int rc = run_argon2id(password, salt, *params, hash); rc != ARGON2_OK)
        return Error(std::string("Password hashing failed: ") + argon2_error_message(rc));
    // The costs in this text are what argon2id_matches reads back, so they must equal the ones
    // used above. The 16-byte salt becomes 22 characters and the 32-byte hash 43.
    std::string phc = "$argon2id$v=19$m=19456,t=2,p=1$" + base64_encode(salt) + "$" + base64_encode(hash);
    platform::wipe_bytes(hash.data(), hash.size());
    return phc;
}

Result<bool> CryptoManager::verify_password(std::string_view password, std::string_view stored_hash) {
    const auto phc = parse_phc(stored_hash);
    if (!phc) return Error("Invalid hash format: " + phc.error().message());
    // A hash that parses but cannot be run, for example because its memory cannot be mapped, also
    // gives false and not an error.
    return argon2id_matches(password, *phc);
}

// Nothing here is random: the same password and salt give the same key, which is how sealed data
// can be opened again later. The caller must therefore keep the salt.
Result<DataKey> CryptoManager::derive_key_argon2id(std::string_view password,
                                                   std::span<const std::uint8_t> salt) {
    const auto params = build_params(memory_kib, passes, lanes, output_size);
    if (!params) return params.error();
    std::array<std::uint8_t, output_size> key{};
    if (const int rc = run_argon2id(password, salt, *params, key); rc != ARGON2_OK)
        return Error(std::string("Argon2 derivation failed: ") + argon2_error_message(rc));
    // DataKey copies the bytes and wipes its own copy when destroyed; the local array needs the
    // separate wipe below.
    DataKey out(key);
    platform::wipe_bytes(key.data(), key.size());
    return out;
}

Result<std::string> CryptoManager::extract_salt_from_argon2(std::string_view stored_hash) {
    auto phc = parse_phc(stored_hash);
    if (!phc) return Error("Invalid Argon2 hash: " + phc.error().message());
    if (!phc->salt) return Error("No salt in hash");
    return std::move(*phc->salt);
}

Result<Bytes> CryptoManager::encrypt(std::span<const std::uint8_t> plaintext, const DataKey& key) {
    // A new nonce for each call, since GCM loses both secrecy and authenticity when one repeats
    // under the same key.
    std::array<std::uint8_t, gcm_nonce_size> nonce{};
    if (auto s = random_bytes(nonce); !s) return Error("Encryption failed: " + s.error().message());
    auto sealed = aes256gcm_seal(key.bytes(), nonce, plaintext);
    if (!sealed) return Error("Encryption failed: " + sealed.error().message());
    Bytes out;
    // A 5-byte plaintext gives 12 + 5 + 16 = 33 bytes.
    out.reserve(nonce.size() + sealed->size());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

Result<Bytes> CryptoManager::encrypt(std::string_view plaintext, const DataKey& key) {
    return encrypt(as_bytes(plaintext), key);
}

Result<Bytes> CryptoManager::decrypt_bytes(std::span<const std::uint8_t> sealed, const DataKey& key) {
    // first<gcm_nonce_size>() requires at least 12 bytes. Input of 12 to 27 bytes passes here and
    // is refused by aes256gcm_open for lacking a whole tag.
    if (sealed.size() < gcm_nonce_size) return Error("Encrypted data too short");
    auto opened = aes256gcm_open(key.bytes(), sealed.first<gcm_nonce_size>(), sealed.subspan(gcm_nonce_size));
    if (!opened) return Error("Decryption failed: " + opened.error().message());
    return std::move(opened).value();
}

Result<std::string> CryptoManager::decrypt(std::span<const std::uint8_t> sealed, const DataKey& key) {
    auto opened = decrypt_bytes(sealed, key);
    if (!opened) return std::move(opened).error();
    std::string text(opened->begin(), opened->end());
    // The text is now a second copy of the plaintext, so the first is wiped whether or not the
    // UTF-8 check passes.
    platform::wipe_bytes(opened->data(), opened->size());
    if (!platform::is_valid_utf8(text)) {
        platform::wipe_text(text);
        return Error("Invalid UTF-8 in decrypted data", {"the opened bytes are not UTF-8"});
    }
    return text;
}

}  // namespace crypto
