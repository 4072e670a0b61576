// A crash of the program writes no core, even where the user's limit and the kernel's pattern
// would keep one: its memory holds the data key and the secrets it was sent.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::UniqueFd;

// Where the X client library looks first for display :N on Linux: an abstract socket, which no
// file stands for. The program connects to it at the start of its window, after its store is
// open, and then waits for an answer that never comes, until the test ends it.
struct SilentDisplay {
    UniqueFd listener;
    int number = -1;

    SilentDisplay() {
        for (int n = 4100; n < 4400 && number < 0; ++n) {
            UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::listen(fd.get(), 1) == 0) {
                listener = std::move(fd);
                number = n;
            }
        }
    }
};

// The soft core limit of a running process, as its /proc/<pid>/limits shows it.
std::string core_limit_of(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) != 0) continue;
        std::string soft;
        std::istringstream(line.substr(std::strlen("Max core file size"))) >> soft;
        return soft;
    }
    return "(none)";
}

struct CrashCase {
    const char* what;
    int signal;
    bool raise_limit_from_outside;  // then only the process's own state keeps the core away
};

TEST(CoreDumps, ACrashOfTheProgramLeavesNoCore) {
    const CrashCase cases[] = {
        {"an abort, with the limit the program set", SIGABRT, false},
        {"a segmentation fault after the limit was raised from outside", SIGSEGV, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const auto cores = dir.path() / "cwd";  // the kernel's pattern here is "core", in the working folder
        std::filesystem::create_directories(cores);
        SilentDisplay display;
        ASSERT_GE(display.number, 0) << "no free display number";

        // Everything the child needs is made before the fork.
        const std::string config = "XDG_CONFIG_HOME=" + (dir.path() / "config").string();
        const std::string display_var = "DISPLAY=:" + std::to_string(display.number);
        std::vector<const char*> env = {
            "PATH=/usr/bin:/bin", "HOME=/nonexistent", config.c_str(), display_var.c_str(), "GDK_BACKEND=x11",
            // Sanitizer builds: the signals and the limit stay the program's.
            "ASAN_OPTIONS=handle_segv=0:handle_abort=0:disable_coredump=0",
            "TSAN_OPTIONS=handle_segv=0:handle_abort=0:disable_coredump=0", nullptr};
        const char* argv[] = {TAVRO_BINARY, nullptr};
        const rlimit keep_cores{RLIM_INFINITY, RLIM_INFINITY};  // a desktop that keeps cores

        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::chdir(cores.c_str()) != 0 || ::setrlimit(RLIMIT_CORE, &keep_cores) != 0) ::_exit(126);
            ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(env.data()));
            ::_exit(127);
        }

        pollfd waiting{display.listener.get(), POLLIN, 0};
        const bool connected = ::poll(&waiting, 1, 120'000) == 1;
        UniqueFd client(connected ? ::accept4(display.listener.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
        EXPECT_TRUE(client.valid()) << "the program did not reach its window";
        if (client.valid()) {
            EXPECT_EQ(core_limit_of(pid), "0");
            if (c.raise_limit_from_outside) {
                EXPECT_EQ(::prlimit(pid, RLIMIT_CORE, &keep_cores, nullptr), 0);
            }
        }
        ::kill(pid, client.valid() ? c.signal : SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), client.valid() ? c.signal : SIGKILL);
            EXPECT_FALSE(WCOREDUMP(status)) << "the kernel wrote a core";
        }
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(cores))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

}  // namespace
