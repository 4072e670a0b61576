#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

std::string read_file(const std::filesystem::path& path);
// Throws when the file cannot be written.
void write_file(const std::filesystem::path& path, const std::string& text);

// Runs a command to its end with its output sent to `log` and `input` on its standard input; its
// exit status (-1 when it did not exit). Anything but ssh-keygen goes through sudo unless we are root.
int run(std::vector<std::string> argv, const std::filesystem::path& log = "/dev/null",
        const std::string& input = "");
// The same, throwing with the log's text when the command fails.
void must_run(const std::vector<std::string>& argv, const std::filesystem::path& log,
              const std::string& input = "");

// How often `needle` stands in `text` (a server's log, say).
std::size_t count_of(const std::string& text, const std::string& needle);

// One server of a kind per test program: made at first use, under a lock, and dropped at the test
// environment's tear-down. A start that failed is not tried again: every later test gets its text.
// Registered with ::testing::AddGlobalTestEnvironment, which owns it.
template <class Server>
class OnePerProgram : public ::testing::Environment {
public:
    explicit OnePerProgram(std::string failure_prefix) : failure_prefix_(std::move(failure_prefix)) {}

    // The server, made by `make` (which throws when it cannot start it); nullptr with *why set.
    template <class Make>
    Server* get(std::string* why, Make&& make) {
        std::lock_guard<std::mutex> l(mutex_);
        if (!failure_.empty()) {
            *why = failure_;
            return nullptr;
        }
        if (!server_) {
            try {
                server_ = make();
            } catch (const std::exception& e) {
                failure_ = failure_prefix_ + e.what();
                *why = failure_;
                return nullptr;
            }
        }
        return server_.get();
    }

    void TearDown() override {
        std::lock_guard<std::mutex> l(mutex_);
        server_.reset();
    }

private:
    std::mutex mutex_;
    std::unique_ptr<Server> server_;
    std::string failure_prefix_;
    std::string failure_;
};

}  // namespace testsupport
