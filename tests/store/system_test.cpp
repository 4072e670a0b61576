/*
 * Checks the host name and screenshot commands against the real system: the kernel's name under
 * /proc, and files under the harness's home folder. Errors are compared as complete texts,
 * operating system number included.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/harness.hpp"

namespace {

using bridge::Json;
using testsupport::Harness;

// Reads in binary, so zero and newline bytes come through unchanged. A file that can't be opened
// gives an empty string.
std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(System, HostnameIsTheKernelsName) {
    Harness h;
    std::string expected = file_bytes("/proc/sys/kernel/hostname");
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(h.ok("get_hostname"), expected);
    EXPECT_EQ(h.ok("get_hostname"), expected);
}

TEST(System, WriteScreenshot) {
    Harness h;
    const auto file = h.home().root() / "out.tavro";
    { std::ofstream(file) << "a much longer earlier content"; }
    EXPECT_TRUE(h.ok("write_screenshot", {{"path", file.string()}, {"data", {0, 255, 10, 65}}}).is_null());
    // The length is passed because the first byte is zero, where a plain C string would end.
    // Equality also shows that nothing of the longer old content is left.
    EXPECT_EQ(file_bytes(file), std::string("\0\xff\nA", 4));
    h.ok("write_screenshot", {{"path", file.string()}, {"data", Json::array()}});
    EXPECT_EQ(std::filesystem::file_size(file), 0u);

    const auto missing = h.home().root() / "no such folder" / "x.tavro";
    EXPECT_EQ(h.fails("write_screenshot", {{"path", missing.string()}, {"data", {1}}}),
              "No such file or directory (os error 2)");
    EXPECT_EQ(h.fails("write_screenshot", {{"path", h.home().root().string()}, {"data", {1}}}),
              "Is a directory (os error 21)");
    // Cut at its zero byte, this path would name the existing file; the size check below shows
    // that it was not written.
    EXPECT_EQ(h.fails("write_screenshot", {{"path", file.string() + std::string("\0.x", 3)}, {"data", {1}}}),
              "Invalid argument (os error 22)");
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

}  // namespace
