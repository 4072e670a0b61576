/*
 * Decides whether a server's host key may be accepted, by comparing it with the first key recorded
 * for the same host text and port. check_server_key takes the key from the libssh session as type
 * name and Base64 text and hands it to the KnownHostKeys object for the current data folder. That
 * object fills its map from the file on first use, then answers from memory, and an unknown host
 * is appended to the file before it enters the map. Lines read from the file pass through the
 * parser and then through libssh, so stored and presented keys are compared in the same spelling.
 */
#include "ssh/known_host_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include <libssh/libssh.h>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "ssh/libssh_handles.hpp"

namespace ssh {

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// Takes an unsigned byte so that bytes from 0x80 up compare as large values and pass unencoded; as
// negative chars they would fall under the 0x20 test.
bool needs_encoding(unsigned char c) {
    return c <= 0x20 || c == 0x7F || c == '#' || c == ',' || c == '[' || c == ']' || c == '%';
}

// Accepts lower-case digits too, although the encoder writes upper case. Returns -1 for anything
// that is no hex digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Checks the alphabet only, not the length or where '=' stands; canonical_key leaves that to
// libssh's import.
bool is_base64_text(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/' || c == '=';
        if (!ok) return false;
    }
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The key as libssh reads it back, so that two spellings of one key compare equal; nothing when
// the text is no key of that type.
std::optional<HostKey> canonical_key(const HostKey& key) {
    const ssh_keytypes_e type = ssh_key_type_from_name(key.type.c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
    ssh_key raw = nullptr;
    if (ssh_pki_import_pubkey_base64(key.base64.c_str(), type, &raw) != SSH_OK) return std::nullopt;
    // Owned from here on, so the early returns below free the imported key.
    const KeyHandle imported(raw);
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(imported.get(), &b64) != SSH_OK) return std::nullopt;
    const CString text(b64);
    const char* name = ssh_key_type_to_char(ssh_key_type(imported.get()));
    if (name == nullptr) return std::nullopt;
    // The name comes from the imported key, not from the text that was read, so both halves are in
    // libssh's spelling.
    return HostKey{name, text.get()};
}

}  // namespace

std::string encode_known_host(std::string_view host) {
    std::string out;
    out.reserve(host.size());
    for (const char ch : host) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c)) {
            // '[' is 0x5B: the high half gives '5' and the low half 11 gives 'B', so it is written
            // as "%5B".
            out.push_back('%');
            out.push_back(hex_digits[c >> 4]);
            out.push_back(hex_digits[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// Undoes encode_known_host. Refuses text the encoder could not have written, such as a bare '#' or
// a cut-off escape, so a damaged host is not taken for another one.
std::optional<std::string> decode_known_host(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const auto c = static_cast<unsigned char>(encoded[i]);
        if (c != '%') {
            if (needs_encoding(c)) return std::nullopt;
            out.push_back(encoded[i]);
            continue;
        }
        // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 refuses it before the reads
        // below go past the end.
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int hi = hex_value(encoded[i + 1]);
        const int lo = hex_value(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Host "::1" with port 22 becomes "[::1]:22 type base64"; the colons stay as they are because the
// brackets mark where the host ends. Adds no line break; append does that.
std::string format_known_host_line(const KnownHostLine& line) {
    return "[" + encode_known_host(line.host) + "]:" + std::to_string(line.port) + " " + line.key.type + " " +
           line.key.base64;
}

// Splits the line at runs of blanks, then checks host, port, type and key in turn. Fields after
// the third are ignored, so a trailing comment does no harm.
std::optional<KnownHostLine> parse_known_host_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i == line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 3) return std::nullopt;  // also blank lines and most comments

    const std::string_view where = fields[0];
    // The shortest form that passes is "[]:1", four characters with an empty host.
    if (where.size() < 4 || where.front() != '[') return std::nullopt;
    // The first ']' closes the host, since one inside the host text would have been written as
    // %5D.
    const std::size_t close = where.find(']');
    if (close == std::string_view::npos || close + 1 >= where.size() || where[close + 1] != ':') {
        return std::nullopt;
    }
    const std::string_view port_text = where.substr(close + 2);
    unsigned port = 0;
    // Parsed into a wider type so that 70000 is seen as out of range and not wrapped to a valid
    // port. The end check refuses "22x", where parsing stops early without an error.
    const auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || err != std::errc() || end != port_text.data() + port_text.size() ||
        port > 65535 || port_text.front() == '+') {
        return std::nullopt;
    }
    auto host = decode_known_host(where.substr(1, close - 1));
    if (!host) return std::nullopt;

    const std::string_view type = fields[1];
    for (const char c : type) {
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
    }
    if (!is_base64_text(fields[2])) return std::nullopt;
    return KnownHostLine{std::move(*host), static_cast<std::uint16_t>(port),
                         HostKey{std::string(type), std::string(fields[2])}};
}

base::Result<KnownHostKeys::Decision> KnownHostKeys::check(const std::string& host, std::uint16_t port,
                                                           const HostKey& presented) {
    std::lock_guard<std::mutex> l(mutex_);
    if (!loaded_) {
        if (const base::Status read = load(); !read) return read.error();
    }
    // The host is compared as exact text, so a name and its address, or two spellings of a name,
    // have separate records.
    const auto it = keys_.find({host, port});
    if (it == keys_.end()) {
        // File before memory: if the write fails, the map stays without the key, and the next
        // check tries to record it again instead of reporting a match.
        if (const base::Status written = append(KnownHostLine{host, port, presented}); !written) {
            return written.error();
        }
        keys_.emplace(std::make_pair(host, port), presented);
        return Decision::recorded;
    }
    return it->second.type == presented.type && it->second.base64 == presented.base64 ? Decision::matched
                                                                                      : Decision::refused;
}

// A file that is not there holds no record yet. Any other failure leaves nothing loaded, so the
// next check reads again.
base::Status KnownHostKeys::load() {
    // Without a file the map starts empty and append refuses, so a check fails with the missing
    // data folder as its reason.
    if (file_.empty()) {
        loaded_ = true;
        return {};
    }
    const auto unreadable = [&](int err) {
        return base::Error("cannot read " + file_.string() + ": " + platform::os_error_text(err));
    };
    // Non-blocking: a pipe put in its place must not hold the connection.
    const platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) {
            loaded_ = true;
            return {};
        }
        return unreadable(errno);
    }
    // The whole file is read before a line is parsed, so a read error halfway leaves the map
    // untouched.
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unreadable(errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a line break ends at the text's size: for "a\nb" the pieces are 0 to
        // 1 and 2 to 3, then at becomes 4 and the loop stops.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        auto line = parse_known_host_line(std::string_view(text).substr(at, end - at));
        at = end + 1;
        if (!line) continue;
        auto key = canonical_key(line->key);
        if (!key) continue;
        keys_.emplace(std::make_pair(std::move(line->host), line->port), std::move(*key));  // first one wins
    }
    loaded_ = true;
    return {};
}

// Adds one line at the end of the file, creating folder and file when needed. Called by check with
// the lock held; the caller updates the map after success.
base::Status KnownHostKeys::append(const KnownHostLine& line) {
    const auto unwritable = [&](int err) {
        return base::Error("cannot record the host key in " + file_.string() + ": " +
                           platform::os_error_text(err));
    };
    if (file_.empty()) return base::Error("cannot record the host key: no data folder");
    std::error_code ec;
    const auto folder = file_.parent_path();
    // True only when a folder was created, so the mode of an existing one is left alone. A failure
    // here shows up as the error of the open below.
    if (!folder.empty() && std::filesystem::create_directories(folder, ec)) {
        ::chmod(folder.c_str(), 0700);
    }
    // Reading is needed for the look at the last byte; O_APPEND puts each write at the current end
    // of the file.
    platform::UniqueFd fd(::open(file_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) return unwritable(errno);
    std::string text = format_known_host_line(line) + "\n";
    struct stat st {};
    // If the file does not end in a line break, through a hand edit or an earlier write that
    // stopped short, the new entry would run into that line and neither would parse as meant.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') text.insert(text.begin(), '\n');
    }
    const char* p = text.data();
    std::size_t left = text.size();
    // A write may take only part of the text, so go on from where it stopped.
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unwritable(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Where the write is only checked on close (NFS, a full disk), that is where it fails.
    if (::close(fd.release()) != 0) return unwritable(errno);
    return {};
}

// One object per file path, so connections to the same data folder share one lock and one map.
// Entries are not removed, which keeps the returned reference valid until the process's statics
// are destroyed.
KnownHostKeys& known_host_keys() {
    static std::mutex registry_mutex;
    static std::map<std::filesystem::path, std::unique_ptr<KnownHostKeys>> registry;
    const auto dir = platform::data_dir();
    const std::filesystem::path file = dir ? *dir / "known_hosts" : std::filesystem::path();
    std::lock_guard<std::mutex> l(registry_mutex);
    auto& slot = registry[file];
    if (!slot) slot = std::make_unique<KnownHostKeys>(file);
    return *slot;
}

// Both a match and a first-time record count as success; the caller is not told which it was.
base::Status check_server_key(ssh_session_struct* session, const std::string& host, std::uint16_t port) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session, &raw) != SSH_OK) return base::Error(ssh_get_error(session));
    const KeyHandle key(raw);
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) {
        return base::Error("the server's host key could not be read");
    }
    const CString text(b64);
    const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
    if (type == nullptr) return base::Error("the server's host key could not be read");
    // Type and text are copied into the HostKey here, so the handles above can free theirs on
    // return.
    const auto decision = known_host_keys().check(host, port, HostKey{type, text.get()});
    if (!decision) return decision.error();
    if (*decision == KnownHostKeys::Decision::refused) {
        return base::Error("host key for " + host + ":" + std::to_string(port) +
                           " does not match the recorded key");
    }
    return {};
}

}  // namespace ssh
