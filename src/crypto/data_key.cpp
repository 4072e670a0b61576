/*
 * Wipes the bytes of a DataKey when it is destroyed, copies included.
 */
#include "crypto/crypto_manager.hpp"

#include "platform/wipe.hpp"

namespace crypto {

DataKey::~DataKey() {
    platform::wipe_bytes(bytes_.data(), bytes_.size());
}

}  // namespace crypto
