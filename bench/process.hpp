#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

// Runs a program to its end with its output thrown away; throws when it does not exit 0.
void run_quietly(const std::vector<std::string>& argv);

// A program with its standard input and output on pipes (standard error thrown away).
class Piped {
public:
    explicit Piped(const std::vector<std::string>& argv);
    ~Piped();
    Piped(const Piped&) = delete;
    Piped& operator=(const Piped&) = delete;

    void write(const std::string& bytes);
    // What the program has written, waiting at most `wait` for the first byte; empty at its end
    // or when nothing came.
    std::string read(std::chrono::milliseconds wait);
    // Closes its input and waits for it to end, ending it after `grace`.
    void finish(std::chrono::milliseconds grace);

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::vector<char> buffer_ = std::vector<char>(1024 * 1024);  // one read's worth, reused
};

}  // namespace bench
