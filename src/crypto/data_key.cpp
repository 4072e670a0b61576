#include "crypto/crypto_manager.hpp"

#include <openssl/crypto.h>

namespace crypto {

DataKey::~DataKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace crypto
