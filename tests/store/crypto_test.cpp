/*
 * Checks password hashing, key derivation and sealing against values made elsewhere, and then
 * against damaged input. A password is used twice: verify_password compares it with the stored PHC
 * string, and login_data_key derives from it the key that encrypt and decrypt use. The tests keep
 * those two results apart, since a data key equal to the stored hash could be read from the
 * database. Sealed data is a 12-byte nonce, the ciphertext and a 16-byte tag, and the sizes and
 * damage cases below rest on that layout.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/login_state.hpp"
#include "crypto/aes_gcm.hpp"
#include "crypto/base64.hpp"
#include "crypto/crypto_manager.hpp"

namespace {

using crypto::Bytes;
using crypto::CryptoManager;
using crypto::DataKey;

// Reads two digits at a time, so "530f" gives 0x53 and 0x0f. A last odd digit is dropped, and a
// pair that does not start with a hex digit makes stoi throw.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Builds a 32-byte key of one repeated byte, so two different fills give two different keys.
DataKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> k{};
    k.fill(fill);
    return DataKey(k);
}

// Produced by the argon2 command (Debian's package argon2), not by our code:
//   echo -n password | argon2 somesaltsomesalt -id -t 2 -k 19456 -p 1 -l 32 -e
constexpr std::string_view reference_hash =
    "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$K13EBUiG7JV+9ZxztmHFTdb7J0WQsnj2V8bZaqyPptE";
// echo -n password | argon2 c29tZXNhbHRzb21lc2FsdA -id -t 2 -k 19456 -p 1 -l 32 -r
constexpr std::string_view reference_data_key =
    "6c1a393f78e75b91a6904fa11c40bc22e19f6a11de190b2cffd0978429ca470c";

TEST(Argon2, HashesAreSaltedAndVerify) {
    const auto first = CryptoManager::hash_password("correct horse");
    const auto second = CryptoManager::hash_password("correct horse");
    ASSERT_TRUE(first.ok() && second.ok());
    // The password is the same, so the difference can come only from the salt, which must be drawn
    // anew on each call.
    EXPECT_NE(*first, *second);
    for (const auto& h : {*first, *second}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(h.size(), 97u);
        EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
        EXPECT_TRUE(CryptoManager::verify_password("correct horse", h).value());
        // One changed letter must give a plain false; value() would not hold a result if a
        // mismatch were reported as an error.
        EXPECT_FALSE(CryptoManager::verify_password("correct horsf", h).value());
    }
}

TEST(Argon2, MatchesTheArgon2Command) {
    EXPECT_TRUE(CryptoManager::verify_password("password", reference_hash).value());
    EXPECT_FALSE(CryptoManager::verify_password("Password", reference_hash).value());
    // The same computation run by our code for the command's salt gives the command's hash field.
    const auto derived = CryptoManager::derive_key_argon2id("password", bytes_of("somesaltsomesalt"));
    ASSERT_TRUE(derived.ok());
    EXPECT_EQ(crypto::base64_encode(derived->bytes()), "K13EBUiG7JV+9ZxztmHFTdb7J0WQsnj2V8bZaqyPptE");
}

// Strings from the argon2 command with other settings: each is checked with what it names.
TEST(Argon2, ChecksWithTheSettingsTheStringNames) {
    struct Case {
        std::string_view password, phc;
        bool matches;
    };
    // The two matches differ from the usual settings in version, costs, lanes and hash length: the
    // second has a 22-character hash field, 16 bytes instead of 32. In the shortened case 42
    // characters decode to 31 bytes, which must not pass as a prefix of the right hash.
    constexpr Case cases[] = {
        {"password",
         "$argon2id$v=16$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$E1C1eTwcpnnkZsf6N06hCehEk0IbxvVj0JCTVmy7eK8",
         true},
        {"hunter2 été", "$argon2id$v=19$m=64,t=1,p=2$MDEyMzQ1Njc4OWFiY2RlZg$XZHZbCOIAHM2bu3ckS5Wbw", true},
        // Another algorithm, well formed: false, not an error.
        {"password",
         "$argon2i$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$8pDKuQWnVyn1WubqZygCiwFvgGZldOecJANYh9ZnKbA",
         false},
        {"password", "$pbkdf2-sha256$i=1000$c29tZXNhbHQ$K13EBUiG7JV+9ZxztmHFTdb7J0WQsnj2V8bZaqyPptE", false},
        // Settings libargon2 refuses, a missing cost, a hash field of another length.
        {"password",
         "$argon2id$v=19$m=1,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$K13EBUiG7JV+9ZxztmHFTdb7J0WQsnj2V8bZaqyPptE",
         false},
        {"password",
         "$argon2id$v=19$m=19456,p=1$c29tZXNhbHRzb21lc2FsdA$K13EBUiG7JV+9ZxztmHFTdb7J0WQsnj2V8bZaqyPptE",
         false},
        {"password",
         "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$K13EBUiG7JV+9ZxztmHFTdb7J0WQsnj2V8bZaqyPpg",
         false},
        {"password", "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phc);
        const auto r = CryptoManager::verify_password(c.password, c.phc);
        // A well-formed string that cannot match is still a successful check with the answer
        // false. Errors are kept for text that is not a PHC string, as the next test shows.
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, c.matches);
    }
}

TEST(Argon2, RefusalsAreErrors) {
    const auto not_phc = CryptoManager::verify_password("password", "abc");
    ASSERT_FALSE(not_phc.ok());
    EXPECT_TRUE(not_phc.error().message().starts_with("Invalid hash format: ")) << not_phc.error().message();

    // Seven bytes is one below the shortest salt Argon2 accepts.
    const auto short_salt = CryptoManager::derive_key_argon2id("password", bytes_of("1234567"));
    ASSERT_FALSE(short_salt.ok());
    EXPECT_TRUE(short_salt.error().message().starts_with("Argon2 derivation failed: "));

    EXPECT_TRUE(CryptoManager::extract_salt_from_argon2("abc").error().message().starts_with(
        "Invalid Argon2 hash: "));
    // This string parses, since a salt may be left out, so it gets its own text instead of the
    // parse error above.
    EXPECT_EQ(CryptoManager::extract_salt_from_argon2("$argon2id$v=19$m=19456,t=2,p=1").error().message(),
              "No salt in hash");
    // The salt comes back as its 22 characters, not decoded, which is the form login_data_key
    // needs.
    EXPECT_EQ(CryptoManager::extract_salt_from_argon2(reference_hash).value(), "c29tZXNhbHRzb21lc2FsdA");
}

// The data key is salted with the 22 characters of the salt field, not the 16 bytes they encode,
// so it is not the stored hash.
TEST(Argon2, DataKeyUsesTheSaltTextAndIsNotTheStoredHash) {
    const auto key = commands::login_data_key("password", reference_hash);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(Bytes(key->bytes().begin(), key->bytes().end()), from_hex(reference_data_key));
    EXPECT_NE(crypto::base64_encode(key->bytes()), "K13EBUiG7JV+9ZxztmHFTdb7J0WQsnj2V8bZaqyPptE");
    // The same password and stored hash must give the same key each time, or secrets saved in one
    // login could not be opened in the next.
    EXPECT_EQ(commands::login_data_key("password", reference_hash)->bytes(), key->bytes());
}

// McGrew and Viega's GCM test cases 13 to 15 (AES-256, 96-bit IV, no associated data).
TEST(AesGcm, MatchesPublishedVectors) {
    struct Case {
        // All fields are hex. The sealed text is the ciphertext followed by the 16-byte tag,
        // without the nonce: the empty plaintext seals to 16 bytes and the 16-byte one to 32.
        std::string_view key, iv, plain, sealed;
    };
    constexpr Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16"
         "aedf5"
         "aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f"
         "61e63"
         "93ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        // The fixed-size spans below only view these vectors, so both need names that outlive the
        // calls. Spans over a temporary would dangle.
        const Bytes key = from_hex(c.key), iv = from_hex(c.iv);
        const auto k = std::span<const std::uint8_t, 32>(key.data(), 32);
        const auto n = std::span<const std::uint8_t, 12>(iv.data(), 12);
        const auto sealed = crypto::aes256gcm_seal(k, n, from_hex(c.plain));
        ASSERT_TRUE(sealed.ok());
        EXPECT_EQ(*sealed, from_hex(c.sealed));
        EXPECT_EQ(crypto::aes256gcm_open(k, n, from_hex(c.sealed)).value(), from_hex(c.plain));
    }
}

TEST(Sealing, RoundTripsAndRefusesDamage) {
    const DataKey key = key_of(7);
    const auto empty = CryptoManager::encrypt(std::string_view(""), key);
    ASSERT_TRUE(empty.ok());
    // An empty text still takes 12 bytes of nonce and 16 of tag, so 28 is the smallest size that
    // encrypt produces.
    EXPECT_EQ(empty->size(), 28u);
    EXPECT_EQ(CryptoManager::decrypt(*empty, key).value(), "");

    const auto sealed = CryptoManager::encrypt(std::string_view("s3cret été"), key);
    ASSERT_TRUE(sealed.ok());
    // The text has 10 characters but 12 bytes, because each é takes two in UTF-8.
    EXPECT_EQ(sealed->size(), 28u + 12u);
    EXPECT_EQ(CryptoManager::decrypt(*sealed, key).value(), "s3cret été");
    // A fresh nonce each time: the same text never seals to the same bytes.
    const auto again = CryptoManager::encrypt(std::string_view("s3cret été"), key);
    EXPECT_NE(Bytes(sealed->begin(), sealed->begin() + 12), Bytes(again->begin(), again->begin() + 12));

    Bytes changed = *sealed;
    // Index 14 lies past the nonce, in the ciphertext, so the tag has to catch the change.
    changed[14] ^= 1;
    const std::string failed = std::string("Decryption failed: ") + crypto::cipher_error_text;
    struct Case {
        const char* what;
        Bytes input;
        DataKey key;
        std::string text;
    };
    // Fewer than 12 bytes cannot hold a nonce and get their own text. From 12 bytes on, a missing
    // tag, a changed byte and a wrong key all answer alike. The last input is sealed correctly, so
    // it opens, and only then is 0xC3 0x28 refused, as 0x28 cannot continue the character that
    // 0xC3 starts.
    const Case cases[] = {
        {"11 bytes", Bytes(11, 0), key, "Encrypted data too short"},
        {"12 bytes", Bytes(12, 0), key, failed},
        {"27 bytes", Bytes(sealed->begin(), sealed->begin() + 27), key, failed},
        {"one byte changed", changed, key, failed},
        {"another key", *sealed, key_of(8), failed},
        {"not UTF-8 inside", *CryptoManager::encrypt(Bytes{0xC3, 0x28}, key), key,
         "Invalid UTF-8 in decrypted data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = CryptoManager::decrypt(c.input, c.key);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.text);
    }
}

}  // namespace
