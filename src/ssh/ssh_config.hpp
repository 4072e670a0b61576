#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ssh {

// A text holding a secret: wiped from memory when it goes.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText&) = default;
    SecretText& operator=(const SecretText&) = default;
    ~SecretText();

    const std::string& str() const { return text_; }

private:
    std::string text_;
};

struct SshAuth {
    struct Password {
        SecretText password;
    };
    // The private key as stored (OpenSSH or PEM text) and its passphrase, when it has one.
    struct Key {
        SecretText private_key;
        std::optional<SecretText> passphrase;
    };
    std::variant<Password, Key> method;
};

// What one terminal connection needs.
struct SshConfig {
    std::string host;
    std::string username;
    SshAuth auth;
    std::uint16_t port = 22;
};

}  // namespace ssh
