#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local/local_terminal.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_input_tests.hpp"
#include "support/threads.hpp"
#include "support/wait.hpp"

namespace {

using localtest::process_state;
using localtest::ScopedEnv;
using testing::HasSubstr;
using testsupport::Harness;
using testsupport::Terminal;
using testsupport::wait_until;
using namespace std::chrono_literals;

constexpr const char* invalid_id = "Invalid local connection ID";
constexpr const char* not_found = "Local shell not found";
constexpr const char* poisoned = "poisoned lock: another task failed inside";

Terminal connect(Harness& h) {
    return Terminal{h, h.ok("connect_local").get<std::string>()};
}

pid_t shell_pid(Harness& h, std::uint64_t number) {
    auto shells = h.state().local_shells.lock();
    return (*shells.value()).at(number)->pid();
}

bridge::Json with_id(const std::string& id, bridge::Json rest = bridge::Json::object()) {
    rest["connectionId"] = id;
    return rest;
}

// Polls the terminal until its output holds `needle`.
void expect_output(const Terminal& t, const std::string& needle) {
    const std::string seen = t.read_until(needle);
    EXPECT_THAT(seen, HasSubstr(needle));
}

// The four commands that name a shell, each failing with `text` for this id.
void expect_every_command_fails(Harness& h, const std::string& id, const std::string& text) {
    EXPECT_EQ(h.fails("send_local_command", with_id(id, {{"command", "x"}})), text);
    EXPECT_EQ(h.fails("read_local_output", with_id(id)), text);
    EXPECT_EQ(h.fails("resize_local_pty", with_id(id, {{"cols", 80}, {"rows", 24}})), text);
}

// One /bin/sh shell, the first of its harness.
class OneLocalShell : public ::testing::Test {
protected:
    ScopedEnv shell_{"SHELL", "/bin/sh"};
    Harness h;
    const Terminal t = connect(h);
    const pid_t pid = shell_pid(h, 0);
};

void expect_reaped(pid_t pid) {
    EXPECT_TRUE(wait_until([&] { return !process_state(pid).has_value(); }, 10s))
        << "state " << process_state(pid).value_or('?');
}

TEST(LocalShell, SeesItsTermAndSizeInEveryShell) {
    constexpr const char* stty_size = "echo \"<$(stty size)>\"\n";
    ScopedEnv term("TERM", "dumb");
    for (const char* program : {"/bin/sh", "/bin/bash"}) {
        SCOPED_TRACE(program);
        if (!std::filesystem::exists(program)) continue;
        ScopedEnv shell("SHELL", program);
        Harness h;
        const Terminal t = connect(h);
        EXPECT_EQ(t.id, "local_0");

        // The echoed command line holds "<$TERM>", not the value: only the output matches.
        t.send("echo \"<$TERM>\"\n");
        expect_output(t, "<xterm-256color>\r\n");

        t.send(stty_size);
        expect_output(t, "<24 80>\r\n");

        EXPECT_TRUE(h.ok("resize_local_pty", with_id(t.id, {{"cols", 120}, {"rows", 40}})).is_null());
        t.send(stty_size);
        expect_output(t, "<40 120>\r\n");

        // 16-bit fields: 70000 wraps to 4464.
        EXPECT_TRUE(h.ok("resize_local_pty", with_id(t.id, {{"cols", 70000}, {"rows", 40}})).is_null());
        t.send(stty_size);
        expect_output(t, "<40 4464>\r\n");
    }
}

TEST(LocalShell, WithoutUsableShellVariableRunsTheLoginShellAtHome) {
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string login_shell = pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh";
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string expected = "[" + login_shell + "|" + std::filesystem::canonical(home).string() + "]";

    const std::optional<std::string> rows[] = {std::nullopt, std::string("\xff\xfe")};
    for (const auto& value : rows) {
        SCOPED_TRACE(value ? "not UTF-8" : "unset");
        ScopedEnv shell("SHELL", value);
        Harness h;
        const Terminal t = connect(h);
        // $0 is the program's name as started, with no arguments.
        t.send("echo \"[$0|$(pwd -P)]\"\n");
        expect_output(t, expected);
    }
}

TEST_F(OneLocalShell, CloseEndsTheShellAndLeavesNoZombie) {
    ASSERT_EQ(t.id, "local_0");
    EXPECT_TRUE(process_state(pid).has_value());

    EXPECT_TRUE(h.ok("send_local_command", with_id(t.id, {{"command", ""}})).is_null());
    const std::size_t threads = testsupport::thread_count();
    EXPECT_TRUE(h.ok("close_local_shell", with_id(t.id)).is_null());
    // The close has waited for the shell's writer thread and reaped the shell.
    EXPECT_EQ(testsupport::thread_count(), threads - 1);
    EXPECT_FALSE(process_state(pid).has_value()) << "state " << process_state(pid).value_or('?');
    expect_reaped(pid);

    expect_every_command_fails(h, t.id, not_found);
    EXPECT_TRUE(h.ok("close_local_shell", with_id(t.id)).is_null());
    EXPECT_TRUE(h.ok("close_local_shell", with_id("local_99")).is_null());
    // Numbers are never given twice.
    EXPECT_EQ(connect(h).id, "local_1");
}

TEST_F(OneLocalShell, ShellThatExitsIsReapedAndReadsStayEmpty) {
    t.send("exit\n");
    EXPECT_TRUE(wait_until([&] { return t.read().empty() && !process_state(pid).has_value(); }, 10s))
        << "state " << process_state(pid).value_or('?');
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.read(), "");
    // Input after the end reaches no program and is dropped, however large, at once instead of
    // waiting for room that never comes. Nothing is echoed.
    t.send("echo hi\n");
    const auto big =
        h.call("send_local_command", with_id(t.id, {{"command", std::string(1 << 20, 'x')}}), 5s);
    EXPECT_TRUE(big.ok) << big.failure;
    EXPECT_EQ(t.read(), "");
    // The entry stays until closed.
    EXPECT_TRUE(h.ok("resize_local_pty", with_id(t.id, {{"cols", 100}, {"rows", 30}})).is_null());
    EXPECT_TRUE(h.ok("close_local_shell", with_id(t.id)).is_null());
    EXPECT_EQ(h.fails("read_local_output", with_id(t.id)), not_found);
}

// How many descriptors this process has open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Lowers the soft descriptor limit while it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &low);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

TEST(LocalShell, ShellsThatEndedAndWereReadToTheEndHoldNothing) {
    ScopedEnv shell("SHELL", "/bin/sh");
    Harness h;
    // The calls' own threads (the pool's, the input lane's) start with the first calls.
    expect_every_command_fails(h, "local_99", not_found);
    const std::size_t descriptors = open_descriptors();
    const std::size_t threads = testsupport::thread_count();
    std::vector<std::pair<std::string, pid_t>> ended;
    {
        // Room for one start-up and little more: the shells that ended must not keep theirs.
        const DescriptorLimit limit(descriptors + 8);
        for (std::uint64_t n = 0; n < 40; ++n) {
            const auto answer = h.call("connect_local");
            ASSERT_TRUE(answer.ok) << "shell " << n << ": " << answer.failure;
            const Terminal t{h, answer.value.get<std::string>()};
            ended.emplace_back(t.id, shell_pid(h, n));
            t.send("exit\n");
            ASSERT_TRUE(wait_until([&] {
                t.read();
                return open_descriptors() == descriptors;
            })) << "shell "
                << n << " still holds " << open_descriptors() - descriptors << " descriptors";
        }
    }
    // Every writer thread has been joined, and every shell reaped.
    EXPECT_TRUE(wait_until([&] { return testsupport::thread_count() == threads; }))
        << testsupport::thread_count() - threads << " threads more";
    for (const auto& [id, pid] : ended) expect_reaped(pid);

    // The ids answer as the ended terminal did until they are closed.
    for (const auto& id : {ended.front().first, ended.back().first}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(h.ok("read_local_output", with_id(id)), "");
        EXPECT_TRUE(h.ok("send_local_command", with_id(id, {{"command", "echo hi\n"}})).is_null());
        EXPECT_TRUE(
            h.ok("send_local_command", with_id(id, {{"command", std::string(1 << 20, 'x')}})).is_null());
        EXPECT_TRUE(h.ok("resize_local_pty", with_id(id, {{"cols", 100}, {"rows", 30}})).is_null());
        EXPECT_EQ(h.ok("read_local_output", with_id(id)), "");
        EXPECT_TRUE(h.ok("close_local_shell", with_id(id)).is_null());
        expect_every_command_fails(h, id, not_found);
    }
    EXPECT_EQ(connect(h).id, "local_40");
}

TEST_F(OneLocalShell, AShellStillRunningKeepsItsTerminalWhenItsOutputEnds) {
    // Whether the shell's process is `sleep` with no descriptor of a terminal left.
    const auto sleeps_without_terminal = [&] {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "sleep") return false;
        std::error_code error;
        for (const auto& fd :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            if (std::filesystem::read_symlink(fd.path(), error).string().starts_with("/dev/pts/"))
                return false;
        }
        return !error;
    };
    // The program in the shell's place lets go of every descriptor of the terminal: the output
    // ends while the process runs on.
    t.send("exec sleep 600 </dev/null >/dev/null 2>&1\n");
    // Look before reading: output the shell wrote just before its exec is taken by this read,
    // not left for the reads below.
    ASSERT_TRUE(wait_until([&] {
        const bool let_go = sleeps_without_terminal();
        t.read();
        return let_go;
    }));
    const std::size_t descriptors = open_descriptors();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.read(), "");
    EXPECT_NE(process_state(pid).value_or('Z'), 'Z');
    EXPECT_TRUE(h.ok("resize_local_pty", with_id(t.id, {{"cols", 100}, {"rows", 30}})).is_null());
    EXPECT_EQ(open_descriptors(), descriptors);

    // Once it has exited, the next read lets go of the terminal.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] {
        t.read();
        return open_descriptors() == descriptors - 1;
    })) << open_descriptors()
        << " descriptors open, " << descriptors << " while it ran";
    expect_reaped(pid);
    EXPECT_EQ(t.read(), "");
}

TEST(LocalShell, ShellThatCannotStartTakesNoNumber) {
    Harness h;
    for (const char* program : {"/nonexistent/tavro-shell", "", "/"}) {
        SCOPED_TRACE(program);
        ScopedEnv shell("SHELL", program);
        EXPECT_EQ(h.fails("connect_local"), "Failed to spawn shell");
    }
    ScopedEnv shell("SHELL", "/bin/sh");
    EXPECT_EQ(connect(h).id, "local_0");
    EXPECT_EQ(connect(h).id, "local_1");
}

TEST(LocalShell, ReadsIdsAsLocalAndADecimalNumber) {
    ScopedEnv shell("SHELL", "/bin/sh");
    Harness h;
    h.state().next_local_shell_id = 7;
    ASSERT_EQ(connect(h).id, "local_7");

    for (const char* id : {"local_7", "local_007", "local_+7"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(h.call("read_local_output", with_id(id)).ok);
        EXPECT_TRUE(h.ok("resize_local_pty", with_id(id, {{"cols", 80}, {"rows", 24}})).is_null());
    }
    for (const char* id : {"local_8", "local_18446744073709551615"}) {
        SCOPED_TRACE(id);
        expect_every_command_fails(h, id, not_found);
    }
    for (const char* id : {"local_", "local_-1", "LOCAL_1", "local_ 1", "local_1 ", "7", "0", "local_+",
                           "local_++1", "local_1a", "local_18446744073709551616", ""}) {
        SCOPED_TRACE(id);
        expect_every_command_fails(h, id, invalid_id);
        EXPECT_EQ(h.fails("close_local_shell", with_id(id)), invalid_id);
    }
}

TEST(LocalShell, PoisonedMapFailsEveryCommandButABadId) {
    ScopedEnv shell("SHELL", "/bin/sh");
    Harness h;
    try {
        auto held = h.state().local_shells.lock();
        throw std::runtime_error("a task failed while holding local_shells");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(h.fails("connect_local"), poisoned);
    expect_every_command_fails(h, "local_0", poisoned);
    EXPECT_EQ(h.fails("close_local_shell", with_id("local_0")), poisoned);
    // The id is read before any lock.
    expect_every_command_fails(h, "local_x", invalid_id);
}

TEST_F(OneLocalShell, WaitingOutputComesInPiecesOf8192BytesCutBetweenCharacters) {
    testsupport::TempDir dir;
    const auto written = dir.path() / "written";
    // No echo and no prompt: from here on the output is the command's alone.
    t.send("PS1=''; stty -echo; echo \"<rea\"\"dy>\"\n");
    expect_output(t, "<ready>\r\n");
    // "a", then 5,000 two-byte characters: 10,001 bytes, all waiting before the first read. The
    // piece cut at 8,192 bytes ends inside a character, which the next piece completes.
    t.send("printf a; yes \"$(printf '\\303\\251')\" | head -n 5000 | tr -d '\\n'; : > " + written.string() +
           "\n");
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(written); }));

    std::string e_acute_4095, e_acute_905;
    for (int i = 0; i < 4095; ++i) e_acute_4095 += "\u00e9";
    for (int i = 0; i < 905; ++i) e_acute_905 += "\u00e9";
    EXPECT_EQ(t.read(), "a" + e_acute_4095);
    EXPECT_EQ(t.read(), e_acute_905);
    EXPECT_EQ(t.read(), "");
}

TEST_F(OneLocalShell, CloseCallsOffAWriteThatWaitsForRoom) {
    // Without line editing the terminal keeps input instead of dropping what overflows a line.
    t.send("stty -icanon -echo; echo \"<rea\"\"dy>\"; sleep 30\n");
    expect_output(t, "<ready>");
    // Far more than the terminal takes in while nothing reads it.
    auto stuck = h.start("send_local_command", with_id(t.id, {{"command", std::string(8 << 20, 'x')}}));
    // Stuck once the writer has filled the terminal with the block, whose reading may take seconds.
    ASSERT_TRUE(wait_until(localtest::terminal_input_full, 60s)) << "the block never filled the terminal";
    EXPECT_EQ(stuck.wait_for(0ms), std::future_status::timeout);

    // Reads and resizes do not wait for the writer.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(h.call("read_local_output", with_id(t.id)).ok);
    EXPECT_TRUE(h.ok("resize_local_pty", with_id(t.id, {{"cols", 90}, {"rows", 30}})).is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

    EXPECT_TRUE(h.ok("close_local_shell", with_id(t.id)).is_null());
    ASSERT_EQ(stuck.wait_for(5s), std::future_status::ready);
    const auto answer = stuck.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.failure, not_found);
    expect_reaped(pid);
}

TEST(LocalShell, StartFailureNamesItsStepAndTakesNoNumber) {
    ScopedEnv shell("SHELL", "/bin/sh");
    Harness h;
    // With the descriptor limit at the lowest free descriptor, the first open fails; two more
    // let the pseudo-terminal open but not the pipe that watches the exec; four more leave the
    // child no descriptor for its first step before exec, which must come back as a failure too.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::pair<rlim_t, const char*> rows[] = {{lowest, "Failed to create PTY"},
                                                   {lowest + 2, "Failed to spawn shell"},
                                                   {lowest + 4, "Failed to spawn shell"}};
    for (const auto& [limit, text] : rows) {
        SCOPED_TRACE(text);
        rlimit low = saved;
        low.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        const auto answer = h.call("connect_local");
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.failure, text);
    }
    EXPECT_EQ(connect(h).id, "local_0");
}

}  // namespace

namespace localtest {

// Local shells for the input and output cases every kind of terminal shares.
struct LocalShells {
    ScopedEnv shell{"SHELL", "/bin/sh"};
    std::string id;

    void open(Harness& h) {
        id = connect(h).id;
        ASSERT_EQ(id, "local_0");
    }
    Terminal terminal(Harness& h) const { return Terminal{h, id}; }
    std::vector<std::string> id_spellings() const { return {"local_0", "local_00", "local_+0"}; }
};

}  // namespace localtest

namespace testsupport {
INSTANTIATE_TYPED_TEST_SUITE_P(Local, TerminalInput, ::testing::Types<localtest::LocalShells>);
}  // namespace testsupport
