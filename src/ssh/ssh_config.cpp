/*
 * Wipes a secret's characters wherever its string is moved from, overwritten or destroyed.
 */
#include "ssh/ssh_config.hpp"

#include <utility>

#include "platform/wipe.hpp"

namespace ssh {

SecretText::SecretText(std::string&& text) : text_(std::move(text)) {
    platform::wipe_text(text);
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    platform::wipe_text(other.text_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    // Self-assignment would otherwise wipe the secret it should keep.
    if (this != &other) {
        // Must precede the move, which may free the old buffer with the secret still in it.
        platform::wipe_text(text_);
        text_ = std::move(other.text_);
        platform::wipe_text(other.text_);
    }
    return *this;
}

SecretText::~SecretText() {
    platform::wipe_text(text_);
}

}  // namespace ssh
