/*
 * Starts an AsyncSSH server as a child process and keeps it for the tests that ask for it. get()
 * checks that Python and the module are there, then has the server prepared and started; start()
 * learns the ports from the server's log. Accounts reach the running server through a JSON file
 * that set_account() rewrites, and tests see what happened by reading the log.
 */
#include "support/asyncssh_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>

#include "bridge/args.hpp"
#include "support/fixture_tools.hpp"
#include "support/wait.hpp"

namespace testsupport {

namespace {

// Registered while the program's globals are set up, before any test runs. GoogleTest owns the
// environment from then on, so this pointer must not be deleted.
auto* const servers = static_cast<OnePerProgram<AsyncSshd>*>(
    ::testing::AddGlobalTestEnvironment(new OnePerProgram<AsyncSshd>("AsyncSSH fixture failed to start: ")));

}  // namespace

// `missing` is true only when Python or the module is absent. A server that fails to start leaves
// it false, which is how the caller tells a skip from a failure.
AsyncSshd* AsyncSshd::get(std::string* why, bool* missing) {
    *missing = false;
    if (::access(python, X_OK) != 0 || run({python, "-c", "import asyncssh"}) != 0) {
        *missing = true;
        *why = "skipped: no AsyncSSH for " + std::string(python) + " (apt-get install python3-asyncssh)";
        return nullptr;
    }
    return servers->get(why, [] {
        // The constructor is private, so std::make_unique could not call it.
        std::unique_ptr<AsyncSshd> server(new AsyncSshd);
        server->prepare();
        server->start();
        return server;
    });
}

void AsyncSshd::prepare() {
    const auto log = dir_.path() / "setup.log";
    must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "host", "-f",
              (dir_.path() / "host_ed25519").string()},
             log);
    must_run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-C", "client", "-f",
              (dir_.path() / "id_rsa").string()},
             log);
    sftp_root_ = dir_.path() / "sftp";
    std::filesystem::create_directory(sftp_root_);
    // An empty but valid account list, there before the server starts.
    write_file(dir_.path() / "accounts.json", "{}");
}

// Keeps the accounts in memory and writes the complete file each time, so users set earlier stay
// known to the server.
void AsyncSshd::set_account(const std::string& user, const Account& account) {
    bool replaced = false;
    for (auto& [name, known] : accounts_) {
        if (name == user) {
            known = account;
            replaced = true;
        }
    }
    if (!replaced) accounts_.emplace_back(user, account);

    bridge::Json all = bridge::Json::object();
    for (const auto& [name, a] : accounts_) {
        bridge::Json rounds = bridge::Json::array();
        for (const auto& round : a.rounds) {
            bridge::Json questions = bridge::Json::array();
            // `questions` is an array, so the braces add a two-element array such as ["Code: ",
            // false], not a key with its value.
            for (const auto& q : round.questions) questions.push_back({q.prompt, q.echo});
            rounds.push_back({{"prompts", questions}, {"answers", round.answers}});
        }
        bridge::Json entry = {{"methods", a.methods}, {"rounds", rounds}};
        if (a.password) entry["password"] = *a.password;
        if (a.ends_at_once) entry["ends_at_once"] = true;
        if (!a.stalls_at.empty()) entry["stalls_at"] = a.stalls_at;
        if (a.without_posix_rename) entry["without_posix_rename"] = true;
        if (a.renames_refused) entry["renames_refused"] = true;
        if (a.rekey_every != 0) entry["rekey_every"] = a.rekey_every;
        entry["authorized_keys"] = (dir_.path() / "id_rsa.pub").string();
        all[name] = entry;
    }
    // Whole or not at all: the server reads the file at every login.
    const auto next = dir_.path() / "accounts.json.next";
    // Written beside the real file, so that the rename stays within one file system and replaces
    // it in one step.
    write_file(next, all.dump(2));
    std::filesystem::rename(next, dir_.path() / "accounts.json");
}

void AsyncSshd::start() {
    const auto log = dir_.path() / "server.log";
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Dies with the test program, whatever way that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, the signal would not come. The child then
        // has another parent, and it ends here.
        if (::getppid() != parent) ::_exit(1);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        const std::string host_key = (dir_.path() / "host_ed25519").string();
        const std::string accounts = (dir_.path() / "accounts.json").string();
        // -W ignore: the cryptography module's deprecation warnings are no news.
        ::execl(python, python, "-W", "ignore", TAVRO_ASYNCSSH_SERVER, host_key.c_str(), accounts.c_str(),
                sftp_root_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    pid_ = pid;
    // The ports are the kernel's choice, so no other program can take it meanwhile.
    const std::regex listening(
        "listening on 127\\.0\\.0\\.1 port (\\d+), with SHA-1 RSA signatures only on port (\\d+), greeting "
        "before the shell's reply on port (\\d+)");
    // `found` points into `text`, so both live outside the lambda, and `text` must stay unchanged
    // until the ports have been read.
    std::string text;
    std::smatch found;
    bool exited = false;
    const bool up = wait_until(
        [&] {
            int status = 0;
            // A server that has already exited is reaped here. Clearing pid_ keeps stop() from
            // signalling a number the system may have given to another process.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exited = true;
                return true;
            }
            text = read_file(log);
            return std::regex_search(text, found, listening);
        },
        std::chrono::seconds(30));
    // The wait also ends with true when the server exits early, so `exited` has to be checked as
    // well.
    if (!up || exited) {
        stop();
        throw std::runtime_error("the AsyncSSH server did not start:\n" + read_file(log));
    }
    port_ = static_cast<std::uint16_t>(std::stoul(found[1]));
    sha1_rsa_port_ = static_cast<std::uint16_t>(std::stoul(found[2]));
    early_greeting_port_ = static_cast<std::uint16_t>(std::stoul(found[3]));
}

void AsyncSshd::stop() {
    // Makes a second call harmless. Without it, kill() with a pid of -1 would signal every process
    // this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

AsyncSshd::~AsyncSshd() {
    stop();
}

std::string AsyncSshd::rsa_key() const {
    return read_file(dir_.path() / "id_rsa");
}

std::string AsyncSshd::log() const {
    return read_file(dir_.path() / "server.log");
}

// The log covers the server's whole life, so `count` includes connections that earlier tests made
// as the same user. The closing bracket keeps "al" from matching "alice".
bool AsyncSshd::wait_closed(const std::string& user, std::size_t count) const {
    const std::string closed = "connection closed (user " + user + ")";
    return wait_until([&] { return count_of(log(), closed) >= count; });
}

}  // namespace testsupport
