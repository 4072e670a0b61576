/*
 * Checks the unpadded Base64 codec and the PHC string parser built for password hashes. The Base64
 * tests hold the decoder to exactly one spelling per byte string. The PHC tests go from one full
 * string, field by field, to the shapes that may leave fields out and then to malformed strings
 * with the reason expected for each.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "crypto/base64.hpp"
#include "crypto/phc.hpp"

namespace {

struct B64Case {
    std::string_view plain, encoded;
};
constexpr B64Case rfc4648[] = {  // RFC 4648 section 10, padding dropped
    {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};

TEST(Base64, MatchesRfcVectors) {
    for (const auto& c : rfc4648) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(crypto::base64_encode(c.plain), c.encoded);
        const auto decoded = crypto::base64_decode(c.encoded);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
    }
    // These three bytes split into the 6-bit values 62, 63, 62, 63, which reach the two symbols
    // the vectors above do not use.
    EXPECT_EQ(crypto::base64_encode(std::string_view("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, RefusesWhatItNeverWrites) {
    // Besides padding, impossible lengths, a newline and the URL-safe symbols, two entries have
    // stray low bits: "Zh" would decode to "f" like "Zg", and "Zm9" to "fo" like "Zm8". Accepting
    // them would give one value two spellings.
    for (const std::string_view bad : {"Zg==", "Z", "Zm9vY", "Zh", "Zm9", "Zm-v", "Zm9v\n", "Zm_v"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(crypto::base64_decode(bad).ok());
    }
}

TEST(Phc, ParsesFields) {
    const auto p = crypto::parse_phc("$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ$aGFzaA");
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->algorithm, "argon2id");
    EXPECT_EQ(p->version, 19u);
    ASSERT_EQ(p->params.size(), 3u);
    // Parameter values stay text, while the version is turned into a number.
    EXPECT_EQ(p->param("m"), "19456");
    EXPECT_EQ(p->param("p"), "1");
    // The salt is kept as written and the hash is decoded. Key derivation relies on the salt's
    // text.
    EXPECT_EQ(p->salt, "c29tZXNhbHQ");
    EXPECT_EQ(p->hash, (std::vector<std::uint8_t>{'h', 'a', 's', 'h'}));
}

TEST(Phc, AcceptsEveryShapeOfTheFormat) {
    // Version, parameters, salt and hash may each be absent. The last salt holds '.' and '-',
    // which the Base64 decoder refuses, so the parser must not try to decode salts.
    for (const std::string_view good : {"$argon2id", "$scrypt$ln=15,r=8,p=1", "$argon2i$v=19", "$md5$c2FsdA",
                                        "$pbkdf2-sha256$i=1000$c29tZXNhbHQ$aGFzaA", "$x$v=19$salt.with/+-"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(crypto::parse_phc(good).ok());
    }
}

TEST(Phc, RefusesMalformedStrings) {
    struct Case {
        std::string_view text, reason;
    };
    // Each row breaks one rule, so the reason names the first thing wrong. The version 99999999999
    // is too large for 32 bits, and 019 is refused for its leading zero. An empty salt or hash
    // field is an error, unlike a field left out.
    constexpr Case cases[] = {
        {"", "missing leading '$'"},
        {"abc", "missing leading '$'"},
        {"$", "invalid algorithm identifier"},
        {"$Argon2id$v=19", "invalid algorithm identifier"},
        {"$argon2id$v=019$m=1$c2FsdA$aGFzaA", "invalid version"},
        {"$argon2id$v=99999999999$m=1", "invalid version"},
        {"$argon2id$v=19$m=1,t$c2FsdA", "parameter without value"},
        {"$argon2id$v=19$M=1$c2FsdA", "invalid parameter name"},
        {"$argon2id$v=19$m=$c2FsdA", "invalid parameter value"},
        {"$argon2id$v=19$m=1,m=2$c2FsdA", "duplicate parameter"},
        {"$argon2id$v=19$m=1$$aGFzaA", "invalid salt"},
        {"$argon2id$v=19$m=1$c2F*dA$aGFzaA", "invalid salt"},
        {"$argon2id$v=19$m=1$c2FsdA$aGFzaA==", "invalid hash"},
        {"$argon2id$v=19$m=1$c2FsdA$", "invalid hash"},
        {"$argon2id$v=19$m=1$c2FsdA$aGFzaA$more", "too many fields"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = crypto::parse_phc(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.reason);
    }
}

}  // namespace
