#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

struct ssh_session_struct;

namespace ssh {

// A server's public host key: its type name ("ssh-ed25519") and its key data in Base64, as
// OpenSSH writes them.
struct HostKey {
    std::string type;
    std::string base64;
};

// One line of our known_hosts file: "[host]:port keytype base64".
struct KnownHostLine {
    std::string host;
    std::uint16_t port = 0;
    HostKey key;
};

// White space, control characters, '#', ',', '[', ']' and '%' itself become %XX, so no host text
// can break a line or pass for another entry.
std::string encode_known_host(std::string_view host);
std::optional<std::string> decode_known_host(std::string_view encoded);

std::string format_known_host_line(const KnownHostLine& line);
// Anything that is not exactly one of our lines (comments, blank lines, OpenSSH's other forms,
// damage) gives nothing; such lines are skipped and left in the file as they are.
std::optional<KnownHostLine> parse_known_host_line(std::string_view line);

// The first host key seen for each host text and port, kept in one known_hosts file that is read
// at first use and only ever appended to.
class KnownHostKeys {
public:
    enum class Decision { recorded, matched, refused };

    explicit KnownHostKeys(std::filesystem::path file) : file_(std::move(file)) {}

    // Looks up and, on first sight, records, all under one lock. Fails, naming the file and the
    // system's reason, when the file is there but cannot be read (every key would then pass for a
    // first one), and when a first key cannot be written to it (the next start would not know it).
    // A file that could not be read is read again at the next check.
    base::Result<Decision> check(const std::string& host, std::uint16_t port, const HostKey& presented);

    const std::filesystem::path& file() const { return file_; }

private:
    base::Status load();  // under mutex_
    base::Status append(const KnownHostLine& line);

    std::mutex mutex_;
    std::filesystem::path file_;
    bool loaded_ = false;
    std::map<std::pair<std::string, std::uint16_t>, HostKey> keys_;
};

// The process's record for the current data folder (its file "known_hosts").
KnownHostKeys& known_host_keys();

// The host-key decision of every SSH connection, terminal or SFTP: call right after the key
// exchange and before any authentication. Fails with "host key for HOST:PORT does not match the
// recorded key", the reason the record could not be read or written, or the reason the key could
// not be read; the caller puts its own step message over it.
base::Status check_server_key(ssh_session_struct* session, const std::string& host, std::uint16_t port);

}  // namespace ssh
