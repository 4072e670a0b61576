/*
 * Splits arbitrary bytes as an export file, proves by address that the parts cover the input
 * without gaps, then opens two ciphertexts under one fixed key: one sealed here from the input's
 * own tail, and the tail as it came. A failed split ends the run once its text is known. The
 * sealed round trip comes before salt decoding, so it also runs for inputs whose salt does not
 * decode. Any broken expectation aborts, which the fuzzer reports as a crash.
 */
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "crypto/aes_gcm.hpp"
#include "crypto/base64.hpp"
#include "export_format/export_file.hpp"
#include "platform/utf8.hpp"

// The import's layout checks answer every file with one of their texts or with parts that lie
// inside the file; what follows them (salt decoding, opening under a key) answers a text too.
// A fixed key stands in for the password's, so no input waits for Argon2.
namespace {

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Built on the first call and shared by sealing and opening, which must use the same key. The
// bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so none wraps.
const crypto::DataKey& fixed_key() {
    static const crypto::DataKey key([] {
        std::array<std::uint8_t, 32> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return bytes;
    }());
    return key;
}

const std::set<std::string> layout_texts = {"Format de fichier invalide", "Salt invalide",
                                            "Format de salt invalide", "Données trop courtes"};
// The order matters: check_opening_of takes index 1 as the answer for bytes that decrypt but are
// not UTF-8.
const std::string opened_texts[] = {"Mot de passe incorrect ou fichier corrompu",
                                    "Données déchiffrées invalides"};

void check_parts(std::span<const std::uint8_t> file, const export_format::ExportFileParts& parts) {
    const std::size_t salt_size = parts.salt_text.size();
    require(salt_size >= 4 && salt_size <= 64, "a salt text of a length outside 4 to 64");
    require(std::string(file.begin(), file.begin() + salt_size) == parts.salt_text && file[salt_size] == '|',
            "a salt text that is not the bytes before the first separator");
    require(parts.salt_text.find('|') == std::string::npos, "a salt text holding the separator");
    // Addresses are compared, not contents, so a copy or a shifted view fails. With a 24-byte salt
    // text the nonce starts at offset 25 and the ciphertext at 37.
    require(parts.nonce.data() == file.data() + salt_size + 1 && parts.nonce.size() == crypto::gcm_nonce_size,
            "a nonce that is not the 12 bytes after the separator");
    require(parts.sealed.data() == parts.nonce.data() + parts.nonce.size() &&
                parts.sealed.data() + parts.sealed.size() == file.data() + file.size(),
            "a ciphertext that is not the rest of the file");
}

// The tail sealed under the fixed key opens to itself when it is UTF-8, else to the import's text.
void check_opening_of(const export_format::ExportFileParts& parts) {
    // The tail serves as plaintext here, because arbitrary bytes practically never pass GCM
    // authentication and would leave the steps after it untested. Taking the fixed-size nonce
    // relies on check_parts having confirmed its length.
    const auto sealed = crypto::aes256gcm_seal(fixed_key().bytes(),
                                               parts.nonce.first<crypto::gcm_nonce_size>(), parts.sealed);
    require(sealed.ok(), "sealing failed");
    const export_format::ExportFileParts resealed{parts.salt_text, parts.nonce, *sealed};
    const auto plain = export_format::open_export_parts(resealed, fixed_key());
    const std::string tail(parts.sealed.begin(), parts.sealed.end());
    if (platform::is_valid_utf8(tail)) {
        require(plain.ok() && *plain == tail, "a sealed UTF-8 text that does not open to itself");
    } else {
        require(!plain.ok() && plain.error().message() == opened_texts[1], "a sealed non-UTF-8 text opened");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    const auto parts = export_format::split_export_file(file);
    if (!parts.ok()) {
        require(layout_texts.contains(parts.error().message()), "a layout failure with another text");
        return 0;
    }
    check_parts(file, *parts);
    check_opening_of(*parts);

    const auto salt = export_format::decode_export_salt(parts->salt_text);
    if (!salt.ok()) {
        const std::string& text = salt.error().message();
        // The strict size comparison demands some detail after the prefix.
        require(
            text.starts_with("Échec du hachage: ") && text.size() > std::string("Échec du hachage: ").size(),
            "a salt that does not decode without the derivation's text");
        return 0;
    }
    // Encoding back rules out a second spelling of the same salt.
    require(crypto::base64_encode(*salt) == parts->salt_text, "a salt that does not encode back to its text");

    const auto plain = export_format::open_export_parts(*parts, fixed_key());
    // The error is read only when opening failed. Both texts are accepted, since a tail that
    // happens to authenticate may still not be UTF-8.
    require(plain.ok()
                ? platform::is_valid_utf8(*plain)
                : plain.error().message() == opened_texts[0] || plain.error().message() == opened_texts[1],
            "an opening answered with another text");
    return 0;
}
