#include "support/sshd_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fixture_tools.hpp"
#include "support/process_tree.hpp"

namespace testsupport {

namespace {

bool can_bind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A port below the kernel's ephemeral range: while a restart has let go of it, no client socket
// of the parallel test programs and no port the kernel hands out can take it.
std::uint16_t free_port() {
    unsigned low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    const unsigned first = 10000;
    if (low <= first + 1000) throw std::runtime_error("no port range below the ephemeral ports");
    std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<unsigned> in_range(first, low - 1);
    for (int tries = 0; tries < 1000; ++tries) {
        const auto port = static_cast<std::uint16_t>(in_range(pick));
        if (can_bind(port)) return port;
    }
    throw std::runtime_error("no free port");
}

// Parallel test programs share the account: one at a time sets it up.
void ensure_account(const std::filesystem::path& log) {
    const int lock = ::open("/tmp/tavro-sshd-account.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (::getpwnam(Sshd::user) == nullptr) {
        must_run({"useradd", "-m", "-s", "/bin/bash", Sshd::user}, log);
    }
    must_run({"chpasswd"}, log, std::string(Sshd::user) + ":" + Sshd::password + "\n");
    if (lock >= 0) ::close(lock);  // also releases the lock
}

struct ProcessStat {
    char state;
    pid_t parent;
};

// The state letter and parent from /proc; nothing once the process is gone.
std::optional<ProcessStat> process_stat(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    ProcessStat found{'?', -1};
    rest >> found.state >> found.parent;
    return found;
}

// Gone, or a zombie waiting for whoever adopted it.
bool process_gone(pid_t pid) {
    const auto stat = process_stat(pid);
    return !stat || stat->state == 'Z';
}

pid_t parent_of(pid_t pid) {
    const auto stat = process_stat(pid);
    return stat ? stat->parent : -1;
}

auto* const servers = static_cast<OnePerProgram<Sshd>*>(
    ::testing::AddGlobalTestEnvironment(new OnePerProgram<Sshd>("sshd fixture failed to start: ")));

}  // namespace

Sshd* Sshd::get(std::string* why, bool* missing) {
    *missing = false;
    if (::access(binary, X_OK) != 0) {
        *missing = true;
        *why = std::string("skipped: no OpenSSH server at ") + binary + " (apt-get install openssh-server)";
        return nullptr;
    }
    return servers->get(why, [] {
        std::unique_ptr<Sshd> sshd(new Sshd);
        sshd->prepare();
        sshd->start();
        return sshd;
    });
}

void Sshd::prepare() {
    const auto log = dir_.path() / "setup.log";
    // sshd reads authorized_keys as the test account: it must reach into this folder.
    ::chmod(dir_.path().c_str(), 0755);
    ::mkdir("/run/sshd", 0755);
    if (::access("/run/sshd", F_OK) != 0) must_run({"mkdir", "-p", "/run/sshd"}, log);
    ensure_account(log);

    const auto key = [&](const char* name, std::vector<std::string> extra) {
        std::vector<std::string> argv = {"ssh-keygen", "-q", "-C", name, "-f", (dir_.path() / name).string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        must_run(argv, log);
    };
    // Two KDF rounds instead of 16: opening the key then costs no CPU time that a busy machine
    // could push past connect's 3 s.
    key("id_ed25519", {"-t", "ed25519", "-N", key_passphrase, "-a", "2"});
    key("id_rsa", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", ""});
    key("id_stranger", {"-t", "ed25519", "-N", ""});
    write_file(dir_.path() / "authorized_keys",
               read_file(dir_.path() / "id_ed25519.pub") + read_file(dir_.path() / "id_rsa.pub"));
    ::chmod((dir_.path() / "authorized_keys").c_str(), 0644);
    make_host_key();
    port_ = free_port();
}

void Sshd::make_host_key() {
    const auto file = dir_.path() / ("host_ed25519_" + std::to_string(++host_key_generation_));
    must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "host", "-f", file.string()},
             dir_.path() / "setup.log");
    std::ostringstream config;
    config << "Port " << port_ << "\n"
           << "ListenAddress 127.0.0.1\n"
           << "HostKey " << file.string() << "\n"
           << "PidFile none\n"
           << "StrictModes no\n"
           << "UsePAM no\n"
           << "PasswordAuthentication yes\n"
           << "KbdInteractiveAuthentication no\n"
           << "PubkeyAuthentication yes\n"
           << "AuthorizedKeysFile " << (dir_.path() / "authorized_keys").string() << "\n"
           << "AllowUsers " << user << "\n"
           << "PrintMotd no\n"
           << "PrintLastLog no\n"
           << "MaxStartups 100\n"
           << "MaxSessions 100\n"
           << "Subsystem sftp internal-sftp\n";
    base_config_ = config_text_ = config.str();
}

void Sshd::start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) port_ = free_port();
        std::string config = config_text_;
        const auto port_line = config.find("Port ");
        config.replace(port_line, config.find('\n', port_line) - port_line, "Port " + std::to_string(port_));
        write_file(dir_.path() / "sshd_config", config);
        const auto log = dir_.path() / "sshd.log";
        const std::size_t log_start = read_file(log).size();
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Dies with the test program, whatever way that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            const std::string config_path = (dir_.path() / "sshd_config").string();
            ::execl(binary, binary, "-D", "-e", "-f", config_path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) throw std::runtime_error("fork failed");
        pid_ = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;  // bind failed (port taken meanwhile) or bad config: try again
            }
            // Our own server's word, not a connection that another program's server might take.
            if (read_file(log).find(listening, log_start) != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
    }
    throw std::runtime_error("sshd did not start:\n" + read_file(dir_.path() / "sshd.log"));
}

void Sshd::stop() {
    if (pid_ <= 0) return;
    const std::vector<pid_t> children = descendants(pid_);
    for (const pid_t child : children) ::kill(child, SIGTERM);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A connection's child may still hold the listening socket for a moment; a server started
    // again on the port meanwhile would fail to bind while that child still takes connections.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const pid_t child : children) {
        while (!process_gone(child) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

void Sshd::restart_with(bool log_sftp_requests, const std::string& extra_lines) {
    stop();
    std::string config = base_config_;
    if (log_sftp_requests) {
        // The stand-alone server logs every request to its standard error, which goes to a file
        // the test account may write.
        const auto log = sftp_log_path();
        write_file(log, "");
        ::chmod(log.c_str(), 0666);
        const auto line = config.find("Subsystem sftp ");
        config.replace(line, config.find('\n', line) - line,
                       "Subsystem sftp /usr/lib/openssh/sftp-server -e -l VERBOSE 2>>" + log.string());
    }
    config_text_ = config + extra_lines;
    start();
}

std::string Sshd::sftp_log() const {
    return read_file(sftp_log_path());
}

std::filesystem::path Sshd::sftp_log_path() const {
    return dir_.path() / "sftp.log";
}

void Sshd::kill_connection(pid_t shell) const {
    // The listener's child on the way up from the shell is the connection's monitor.
    pid_t monitor = shell;
    while (monitor > 1 && parent_of(monitor) != pid_) monitor = parent_of(monitor);
    if (monitor <= 1) throw std::runtime_error("no connection of this server runs " + std::to_string(shell));
    std::vector<pid_t> tree = descendants(monitor);
    tree.push_back(monitor);
    if (::geteuid() == 0) {
        for (const pid_t pid : tree) ::kill(pid, SIGKILL);
        return;
    }
    std::vector<std::string> argv{"kill", "-KILL"};
    for (const pid_t pid : tree) argv.push_back(std::to_string(pid));
    if (run(argv) != 0) throw std::runtime_error("kill failed");
}

void Sshd::restart_with_new_host_keys() {
    stop();
    make_host_key();
    start();
}

Sshd::~Sshd() {
    stop();
}

std::string Sshd::ed25519_key() const {
    return read_file(dir_.path() / "id_ed25519");
}
std::string Sshd::rsa_pem_key() const {
    return read_file(dir_.path() / "id_rsa");
}
std::string Sshd::stranger_key() const {
    return read_file(dir_.path() / "id_stranger");
}
std::string Sshd::log() const {
    return read_file(dir_.path() / "sshd.log");
}
std::string Sshd::host_key() const {
    std::string line =
        read_file(dir_.path() / ("host_ed25519_" + std::to_string(host_key_generation_) + ".pub"));
    // "type base64 comment"
    const auto second_space = line.find(' ', line.find(' ') + 1);
    return line.substr(0, second_space);
}

}  // namespace testsupport
