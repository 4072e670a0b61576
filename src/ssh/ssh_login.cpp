#include "ssh/ssh_login.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "platform/os_error.hpp"
#include "ssh/known_host_keys.hpp"
#include "ssh/libssh_handles.hpp"
#include "ssh/session_link.hpp"

namespace ssh {

namespace {

using base::Error;
using base::Result;
using base::Status;

constexpr const char* connect_failed = "Failed to connect to SSH server";
constexpr const char* closed_text = "the connection was closed";
// A new key exchange after 1 GiB sent or received, or an hour, whichever comes first. libssh's own
// data limit depends on the cipher (64 GiB with AES), and it has no time limit of its own.
constexpr std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
constexpr std::uint32_t rekey_seconds = 3600;

// A connect that nobody waits for any more (both queues ended) is abandoned, and so is one still
// going at the deadline.
Status wait_connected(int fd, Inbox* inbox, StartClock::time_point deadline) {
    for (;;) {
        const int left = ms_left(deadline);
        if (left == 0) return Error(late_step::tcp);
        pollfd fds[2] = {{fd, POLLOUT, 0}, {inbox != nullptr ? inbox->wake_fd() : -1, POLLIN, 0}};
        if (::poll(fds, 2, left) < 0) {
            if (errno == EINTR) continue;
            return Error(platform::last_os_error_text());
        }
        if (fds[1].revents != 0) {
            inbox->clear_wake();
            if (inbox->both_ended()) return Error(closed_text);
        }
        if (fds[0].revents == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
        if (err != 0) return Error(platform::os_error_text(err));
        return {};
    }
}

// Our own resolve-and-connect, so that every socket gets TCP_NODELAY: with Nagle on, small
// request-reply traffic crawls.
Result<platform::UniqueFd> open_tcp(const std::string& host, std::uint16_t port, Inbox* inbox,
                                    StartClock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        if (rc == EAI_SYSTEM) return Error(connect_failed, {platform::last_os_error_text()});
        if (rc == EAI_AGAIN || rc == EAI_MEMORY) return Error(connect_failed, {gai_strerror(rc)});
        return Error(connect_failed, {"could not resolve to any address"});
    }
    const std::unique_ptr<addrinfo, CFree<freeaddrinfo>> list(found);

    Error last(connect_failed, {"could not resolve to any address"});
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        platform::UniqueFd fd(
            ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!fd) {
            last = Error(connect_failed, {platform::last_os_error_text()});
            continue;
        }
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) < 0) {
            if (errno != EINPROGRESS) {
                last = Error(connect_failed, {platform::last_os_error_text()});
                continue;
            }
            const Status connected = wait_connected(fd.get(), inbox, deadline);
            if (!connected) {
                last = connected.error().wrap(connect_failed);
                if (inbox != nullptr && inbox->both_ended()) return last;
                if (StartClock::now() >= deadline) return last;
                continue;
            }
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }
    return last;
}

// The key decoder speaks only through libssh's log, which is per thread: capture it around the
// decoding and hand its messages back as the causes.
void capture_log(int, const char* function, const char* buffer, void* userdata) noexcept {
    try {
        auto* messages = static_cast<std::vector<std::string>*>(userdata);
        std::string text = buffer == nullptr ? "" : buffer;
        if (function != nullptr) {
            const std::string prefix = std::string(function) + ": ";
            if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
        }
        if (!text.empty()) messages->push_back(std::move(text));
    } catch (...) {
        // nothing may cross back into C
    }
}

// The stored text of a key that PuTTYgen saved in its own format, with the header it writes first.
bool is_putty_key(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && text.substr(start).starts_with("PuTTY-User-Key-File-");
}

Result<KeyHandle> decode_private_key(const SshAuth::Key& auth) {
    std::vector<std::string> messages;
    const ssh_logging_callback saved_callback = ssh_get_log_callback();
    void* const saved_userdata = ssh_get_log_userdata();
    const int saved_level = ssh_get_log_level();
    ssh_set_log_callback(capture_log);
    ssh_set_log_userdata(&messages);
    ssh_set_log_level(SSH_LOG_WARN);

    ssh_key raw = nullptr;
    const char* passphrase = auth.passphrase ? auth.passphrase->str().c_str() : nullptr;
    const int rc =
        ssh_pki_import_privkey_base64(auth.private_key.str().c_str(), passphrase, nullptr, nullptr, &raw);

    ssh_set_log_level(saved_level);
    ssh_set_log_userdata(saved_userdata);
    ssh_set_log_callback(saved_callback);

    if (rc != SSH_OK || raw == nullptr) {
        if (raw != nullptr) ssh_key_free(raw);
        // The decoder's own words for such a file tell nothing a user can act on.
        if (is_putty_key(auth.private_key.str())) {
            messages = {
                "the key is in PuTTY's own format (.ppk), which is not read: convert it to the OpenSSH "
                "format with PuTTYgen (Conversions, Export OpenSSH key) and use that file"};
        }
        if (messages.empty()) messages.push_back("the private key could not be decoded");
        return Error("Failed to parse private key", std::move(messages));
    }
    return KeyHandle(raw);
}

constexpr const char* password_failed = "Password authentication failed";
constexpr const char* key_failed = "Public key authentication failed";

// The login's calls, each driven to its answer by the start's deadline. One that the deadline
// ends answers SSH_AUTH_ERROR, which ends the login, and marks it late.
class LoginCalls {
public:
    LoginCalls(ssh_session session, StartClock::time_point deadline)
        : session_(session), deadline_(deadline) {}

    template <class Call>
    int run(Call&& call) {
        const auto rc = finish_by(session_, deadline_, SSH_AUTH_AGAIN, std::forward<Call>(call));
        if (!rc) late_ = true;
        return rc.value_or(SSH_AUTH_ERROR);
    }
    ssh_session session() const { return session_; }
    bool late() const { return late_; }

private:
    ssh_session session_;
    StartClock::time_point deadline_;
    bool late_ = false;
};

// libssh words a server's refusal "Access denied for ..."; any other text on a refusal is its own
// reason for not asking the server at all (a key whose signature the server's algorithms rule out).
Error refused(ssh_session session, const char* message) {
    const std::string text = ssh_get_error(session);
    if (text.empty() || text.starts_with("Access denied for ")) return Error(message);
    return Error(message, {text});
}

}  // namespace

// Words, not parts of words: "Password (opinion)" names no PIN. A hyphen parts words too, as in
// "One-time". Someone's or something's name (the user@host part of OpenSSH's PAM prompt) names
// no question, so its words do not count.
bool asks_for_code(std::string_view prompt) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < prompt.size()) {
        const std::size_t end = std::min(prompt.find_first_of(" \t\r\n", at), prompt.size());
        const std::string_view token = prompt.substr(at, end - at);
        at = end + 1;
        if (token.find('@') != std::string_view::npos) continue;
        std::string word;
        for (const char c : std::string(token) + ' ') {
            if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else if (!word.empty()) {
                words.push_back(std::exchange(word, {}));
            }
        }
    }
    constexpr std::string_view code_words[] = {"otp", "totp",     "hotp", "oath",         "yubikey", "token",
                                               "pin", "passcode", "code", "verification", "response"};
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (std::find(std::begin(code_words), std::end(code_words), w) != std::end(code_words)) return true;
        const std::string_view next = i + 1 < words.size() ? std::string_view(words[i + 1]) : "";
        if ((w == "one" && next == "time") || (w == "second" && next == "factor")) return true;
    }
    return false;
}

namespace {

// The server's usual way of asking for the password: exactly one question, not echoed.
bool asks_for_password(ssh_session session) {
    if (ssh_userauth_kbdint_getnprompts(session) != 1) return false;
    char echo = 1;
    const char* prompt = ssh_userauth_kbdint_getprompt(session, 0, &echo);
    return prompt != nullptr && echo == 0 && !asks_for_code(prompt);
}

// Keyboard-interactive, as servers that check passwords through PAM often offer alone. The password
// answers the first question only, and only when it is the password's; any other question ends the
// login unanswered, so the password never goes where something else was asked. Rounds without
// questions (instructions, PAM's last word) are passed.
int answer_with_password(LoginCalls& calls, const SecretText& password) {
    constexpr int max_rounds = 8;
    ssh_session const session = calls.session();
    const auto next = [&] {
        return calls.run([&] { return ssh_userauth_kbdint(session, nullptr, nullptr); });
    };
    bool sent = false;
    int rc = next();
    for (int round = 0; rc == SSH_AUTH_INFO && round < max_rounds; ++round) {
        if (ssh_userauth_kbdint_getnprompts(session) != 0) {
            if (sent || !asks_for_password(session)) return SSH_AUTH_DENIED;
            if (ssh_userauth_kbdint_setanswer(session, 0, password.str().c_str()) < 0) return SSH_AUTH_ERROR;
            sent = true;
        }
        rc = next();
    }
    return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

Status log_in_with_password(LoginCalls& calls, const SecretText& password) {
    ssh_session const session = calls.session();
    int rc = SSH_AUTH_DENIED;
    // A server that names neither method still gets the password method, as before.
    const int offered = ssh_userauth_list(session, nullptr);
    if ((offered & SSH_AUTH_METHOD_PASSWORD) != 0 || (offered & SSH_AUTH_METHOD_INTERACTIVE) == 0) {
        rc = calls.run([&] { return ssh_userauth_password(session, nullptr, password.str().c_str()); });
    }
    if (rc == SSH_AUTH_DENIED && (ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
        rc = answer_with_password(calls, password);
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return session_error(session, password_failed);
    return Error(password_failed);
}

Status authenticate(LoginCalls& calls, const SshAuth& auth) {
    ssh_session const session = calls.session();
    const auto* password = std::get_if<SshAuth::Password>(&auth.method);
    const char* const failed = password != nullptr ? password_failed : key_failed;
    std::optional<KeyHandle> key;
    if (password == nullptr) {
        auto decoded = decode_private_key(std::get<SshAuth::Key>(auth.method));
        if (!decoded) return std::move(decoded).error();
        key = std::move(decoded).value();
    }
    // First the "none" method, as OpenSSH's client does. Its answer names the methods the server
    // takes, and waiting for it reads the extension info that the server may send just after the
    // key exchange: without its signature algorithms libssh signs with an RSA key by SHA-1 alone,
    // which it refuses by itself, without offering the key.
    const int none = calls.run([&] { return ssh_userauth_none(session, nullptr); });
    if (none == SSH_AUTH_SUCCESS) return {};
    if (none == SSH_AUTH_ERROR) return session_error(session, failed);

    if (password != nullptr) return log_in_with_password(calls, password->password);
    const int rc = calls.run([&] { return ssh_userauth_publickey(session, nullptr, key->get()); });
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return session_error(session, key_failed);
    return refused(session, key_failed);
}

}  // namespace

void LoggedInSession::Free::operator()(ssh_session_struct* session) const noexcept {
    free_session(session);
}

LoggedInSession::LoggedInSession(platform::UniqueFd socket, std::unique_ptr<ssh_session_struct, Free> session)
    : socket_(std::move(socket)), session_(std::move(session)) {}

LoggedInSession& LoggedInSession::operator=(LoggedInSession&& other) noexcept {
    if (this != &other) {
        free();
        session_ = std::move(other.session_);
        socket_ = std::move(other.socket_);
    }
    return *this;
}

LoggedInSession::~LoggedInSession() {
    free();
}

// libssh closes the descriptor it was lent when the socket fails, and otherwise lets go of it
// without closing it: close it then, once it is sure to be still the one on our socket.
void LoggedInSession::free() noexcept {
    if (!session_) return;
    const socket_t lent = ssh_get_fd(session_.get());
    session_.reset();
    struct stat ours {};
    struct stat theirs {};
    if (lent != SSH_INVALID_SOCKET && ::fstat(socket_.get(), &ours) == 0 && ::fstat(lent, &theirs) == 0 &&
        ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino) {
        ::close(lent);
    }
    socket_.reset();
}

Result<LoggedInSession> log_in(SshConfig config, Inbox* inbox, StartClock::time_point deadline) {
    auto socket = open_tcp(config.host, config.port, inbox, deadline);
    if (!socket) return std::move(socket).error();

    std::unique_ptr<ssh_session_struct, LoggedInSession::Free> session(ssh_new());
    if (!session) return Error(connect_failed, {"could not create an SSH session"});
    const bool no = false;
    const unsigned int port = config.port;
    // The host only names the session: the socket is ours. Never read ~/.ssh/config or known_hosts:
    // the record of host keys is our own.
    (void)ssh_options_set(session.get(), SSH_OPTIONS_HOST, config.host.c_str());
    if (ssh_options_set(session.get(), SSH_OPTIONS_USER, config.username.c_str()) != SSH_OK ||
        ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port) != SSH_OK ||
        ssh_options_set(session.get(), SSH_OPTIONS_REKEY_DATA, &rekey_bytes) != SSH_OK ||
        ssh_options_set(session.get(), SSH_OPTIONS_REKEY_TIME, &rekey_seconds) != SSH_OK ||
        ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK) {
        return session_error(session.get(), connect_failed);
    }
    LoggedInSession opened(std::move(socket).value(), std::move(session));
    // A connect that is given up meanwhile shuts the socket down, cutting the key exchange or the
    // login short.
    const SocketLoan loan(inbox, opened.socket_fd());
    if (loan.refused()) return Error(connect_failed, {closed_text});

    // libssh gets a descriptor of its own on the socket, since it closes that one itself when the
    // socket fails: ours stays valid, for shutting the socket down, until the session is freed.
    platform::UniqueFd lent(::fcntl(opened.socket_fd(), F_DUPFD_CLOEXEC, 0));
    if (!lent) return Error(connect_failed, {platform::last_os_error_text()});
    const socket_t lent_fd = lent.get();
    if (ssh_options_set(opened.get(), SSH_OPTIONS_FD, &lent_fd) != SSH_OK) {
        return session_error(opened.get(), connect_failed);
    }
    (void)lent.release();  // the session's from here on: ssh_connect takes it at once
    // Non-blocking until the login is over, so that no step waits past the deadline.
    ssh_set_blocking(opened.get(), 0);
    const auto connected =
        finish_by(opened.get(), deadline, SSH_AGAIN, [&] { return ssh_connect(opened.get()); });
    if (!connected) return Error(connect_failed, {late_step::handshake});
    if (*connected != SSH_OK) return session_error(opened.get(), connect_failed);
    // Before any secret leaves: a server whose key differs from the recorded one gets nothing.
    const Status known = check_server_key(opened.get(), config.host, config.port);
    if (!known) return known.error().wrap(connect_failed);
    // Nor does any server once nobody waits for this connection any more.
    if (inbox != nullptr && inbox->both_ended()) return Error(connect_failed, {closed_text});

    LoginCalls calls(opened.get(), deadline);
    const Status authenticated = authenticate(calls, config.auth);
    if (calls.late()) {
        const bool by_password = std::holds_alternative<SshAuth::Password>(config.auth.method);
        return Error(by_password ? password_failed : key_failed, {late_step::login});
    }
    if (!authenticated) return authenticated.error();
    ssh_set_blocking(opened.get(), 1);
    return opened;
}

}  // namespace ssh
