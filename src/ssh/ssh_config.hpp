#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ssh {

// A text holding a secret. It is moved, never copied, so that one copy exists, and what it held is
// wiped from memory when it goes or is moved away.
class SecretText {
public:
    SecretText() = default;
    // What a short text leaves behind in `text` (it is copied, not moved) is wiped.
    explicit SecretText(std::string&& text);
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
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

// What one connection needs to log in; its secrets go once the login is over.
struct SshConfig {
    std::string host;
    std::string username;
    SshAuth auth;
    std::uint16_t port = 22;
};

}  // namespace ssh
