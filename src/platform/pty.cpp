#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <thread>

#include "platform/os_error.hpp"

extern char** environ;

namespace platform {

namespace {

using base::Error;

struct PasswordEntry {
    std::string shell;
    std::string home;
};

std::optional<PasswordEntry> own_password_entry() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    for (;;) {
        const int err = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
        if (err == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (err != 0 || found == nullptr) return std::nullopt;
        return PasswordEntry{pw.pw_shell != nullptr ? pw.pw_shell : "",
                             pw.pw_dir != nullptr ? pw.pw_dir : ""};
    }
}

std::string home_of(const PtyCommand& command) {
    for (const auto& entry : command.env()) {
        if (entry.starts_with("HOME=") && entry.size() > 5) return entry.substr(5);
    }
    const auto pw = own_password_entry();
    return pw ? pw->home : std::string();
}

// The highest descriptor worth closing when close_range is missing.
int descriptor_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20)) {
        return 1 << 16;
    }
    return static_cast<int>(rl.rlim_cur);
}

// Runs in the forked child of a process that may have many threads: async-signal-safe calls only.
// Every failure is reported as its errno through the report pipe, which closes by itself on a good
// exec: the parent takes an end of file without a report for a started program.
[[noreturn]] void exec_child(int terminal, int report, char* program, char** argv, char** envp,
                             const char* home, int fd_limit) {
    const auto fail = [](int fd) {
        const int err = errno;
        const ssize_t written = write(fd, &err, sizeof err);
        (void)written;
        _exit(127);
    };
    // Lift both descriptors above 0-2 before those are replaced. Until then `report` itself is still
    // open and untouched, so even this first step's failure is reported.
    int rep = fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (rep < 0) fail(report);
    const int term = fcntl(terminal, F_DUPFD, 3);
    if (term < 0) fail(rep);
    if (setsid() < 0) fail(rep);
    if (ioctl(term, TIOCSCTTY, 0) < 0) fail(rep);
    for (int fd = 0; fd < 3; ++fd) {
        if (dup2(term, fd) < 0) fail(rep);
    }
    // Keep 0-2 and the report pipe (as 3); nothing else of ours reaches the shell.
    if (rep != 3) {
        if (dup3(rep, 3, O_CLOEXEC) < 0) fail(rep);
        rep = 3;
    }
    if (close_range(4, UINT_MAX, 0) != 0) {
        for (int fd = 4; fd < fd_limit; ++fd) close(fd);
    }
    // Ignored signals and the signal mask survive exec; the shell must start from the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A home that cannot be entered leaves the shell where we are, as a login would.
    if (home[0] != '\0' && chdir(home) != 0) {
    }
    execvpe(program, argv, envp);
    fail(rep);
    _exit(127);
}

}  // namespace

base::Result<PtyRead> PtyMaster::read(std::size_t max) {
    // Once ended, stays ended: input written later would still be echoed back by the line
    // discipline, although no program reads it any more.
    if (ended_) return PtyRead{{}, true};
    std::string buf(max, '\0');
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
        if (n > 0) {
            buf.resize(static_cast<std::size_t>(n));
            return PtyRead{std::move(buf), false};
        }
        const int err = n == 0 ? 0 : errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return PtyRead{};
        // Linux answers EIO once no terminal side is open any more.
        if (err == 0 || err == EIO) {
            ended_ = true;
            return PtyRead{{}, true};
        }
        return Error(os_error_text(err));
    }
}

base::Status PtyMaster::write_all(std::string_view bytes, const std::function<bool()>& keep_waiting) const {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) return Error(os_error_text(err));
        // The shell is not reading: wait until it makes room (or the wait is called off).
        for (;;) {
            if (!keep_waiting()) return Error(os_error_text(err));
            pollfd p{fd_.get(), POLLOUT, 0};
            const int ready = poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR) return Error(last_os_error_text());
            // No terminal side open any more: nobody will ever make room.
            if (ready > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return Error(os_error_text(EIO));
            if (ready > 0) break;
        }
    }
    return {};
}

base::Status PtyMaster::resize(PtySize size) const {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    ws.ws_xpixel = size.pixel_width;
    ws.ws_ypixel = size.pixel_height;
    if (ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return Error(last_os_error_text());
    return {};
}

base::Result<PtyPair> open_pty(PtySize size) {
    // posix_openpt and open take O_CLOEXEC at once, so no child started meanwhile inherits them.
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return Error(last_os_error_text());
    if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) return Error(last_os_error_text());
    char name[128];
    if (const int err = ptsname_r(master.get(), name, sizeof name); err != 0)
        return Error(os_error_text(err));
    UniqueFd terminal(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal) return Error(last_os_error_text());

    // Line editing that erases whole UTF-8 characters.
    termios tio{};
    if (tcgetattr(terminal.get(), &tio) == 0) {
        tio.c_iflag |= IUTF8;
        (void)tcsetattr(terminal.get(), TCSANOW, &tio);
    }
    // Reads must never wait; a write that finds the terminal full waits in poll instead.
    const int flags = fcntl(master.get(), F_GETFL);
    if (flags < 0 || fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return Error(last_os_error_text());

    PtyPair pair{PtyMaster(std::move(master)), std::move(terminal)};
    if (auto resized = pair.master.resize(size); !resized) return std::move(resized).error();
    return pair;
}

PtyCommand::PtyCommand(std::string program) : program_(std::move(program)) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env_.emplace_back(*entry);
}

void PtyCommand::set_env(std::string_view name, std::string_view value) {
    std::string prefix(name);
    prefix += '=';
    std::erase_if(env_, [&](const std::string& e) { return e.starts_with(prefix); });
    env_.push_back(prefix + std::string(value));
}

bool ChildProcess::try_wait() {
    std::lock_guard<std::mutex> l(waiting_);
    if (exited_) return true;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    // ECHILD: nothing left to reap.
    if (got == pid_ || (got < 0 && errno == ECHILD)) exited_ = true;
    return exited_;
}

void ChildProcess::wait() {
    std::lock_guard<std::mutex> l(waiting_);
    if (exited_) return;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    exited_ = true;
}

bool ChildProcess::wait_for(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!try_wait()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

base::Result<std::unique_ptr<ChildProcess>> spawn(const PtyCommand& command, const UniqueFd& terminal) {
    // Everything the child uses is made before fork.
    std::vector<char*> envp;
    envp.reserve(command.env().size() + 1);
    for (const auto& entry : command.env()) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::string program = command.program();
    char* argv[] = {program.data(), nullptr};
    const std::string home = home_of(command);
    const int fd_limit = descriptor_limit();

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return Error(last_os_error_text());
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    const pid_t pid = fork();
    if (pid < 0) return Error(last_os_error_text());
    if (pid == 0) {
        exec_child(terminal.get(), report_write.get(), program.data(), argv, envp.data(), home.c_str(),
                   fd_limit);
    }
    report_write.reset();

    int child_errno = 0;
    ssize_t got;
    do {
        got = read(report_read.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    // End of file: the exec closed the pipe. (A failed read tells nothing; the child is then kept.)
    if (got <= 0) return std::make_unique<ChildProcess>(pid);

    // The child ends at once after reporting; reap it here.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error(os_error_text(got == sizeof child_errno ? child_errno : EIO));
}

std::string login_shell() {
    const auto pw = own_password_entry();
    if (pw && !pw->shell.empty()) return pw->shell;
    return "/bin/sh";
}

}  // namespace platform
