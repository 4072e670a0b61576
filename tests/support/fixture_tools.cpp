/*
 * Whole files are read and written here, and commands run as child processes that append their
 * output to a log, which must_run reads back for the text of its exception.
 */
#include "support/fixture_tools.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened gives an empty string, not an error.
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

int run(std::vector<std::string> argv, const std::filesystem::path& log, const std::string& input) {
    // argv is our own copy and must not be empty.
    if (::geteuid() != 0 && argv.front() != "ssh-keygen") argv.insert(argv.begin(), "sudo");
    int in_pipe[2];
    // Close-on-exec keeps the command from inheriting the write end, which would hold its own
    // input open so that it never saw the end.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    if (!input.empty()) [[maybe_unused]]
        auto n = ::write(in_pipe[1], input.data(), input.size());
    ::close(in_pipe[1]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
    // A command that cannot be executed gives 127, one ended by a signal -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must_run(const std::vector<std::string>& argv, const std::filesystem::path& log,
              const std::string& input) {
    if (run(argv, log, input) != 0) {
        throw std::runtime_error("command failed: " + argv.front() + " " + (argv.size() > 1 ? argv[1] : "") +
                                 "\n" + read_file(log));
    }
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" stands twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace testsupport
