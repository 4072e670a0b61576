/*
 * Sends a 512 MiB file to the sshd fixture over SFTP, fetches it back, and checks that both copies
 * match while resident memory grows by less than 64 MiB. The source is generated from fixed seeds
 * one block at a time, so it is the same on each run. The memory baseline is taken once the source
 * is written, and the peak is read before the files are compared, so neither step counts against
 * the limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/memory.hpp"
#include "support/sanitizers.hpp"
#include "support/sftp_support.hpp"

namespace {

using namespace sftptest;
namespace fs = std::filesystem;
using testsupport::status_bytes;

constexpr std::size_t block = 1 << 20;
constexpr std::size_t blocks = 512;
constexpr std::uint64_t allowed_growth = 64u << 20;

// Writes a mixed counter 8 bytes at a time, so blocks with different seeds differ and a swapped
// block would show. A tail shorter than 8 bytes stays untouched; a block divides evenly.
void fill(std::vector<char>& bytes, std::uint64_t seed) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        seed += 0x9E3779B97F4A7C15u;
        std::uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z ^= z >> 31;
        std::memcpy(bytes.data() + i, &z, 8);
    }
}

bool same_files(const fs::path& a, const fs::path& b) {
    std::ifstream in_a(a, std::ios::binary);
    std::ifstream in_b(b, std::ios::binary);
    std::vector<char> buf_a(block);
    std::vector<char> buf_b(block);
    for (;;) {
        in_a.read(buf_a.data(), block);
        in_b.read(buf_b.data(), block);
        // The last read may be short, so the byte counts are compared first and then bound the
        // memcmp. Zero on both sides ends the loop.
        if (in_a.gcount() != in_b.gcount()) return false;
        if (in_a.gcount() == 0) return true;
        if (std::memcmp(buf_a.data(), buf_b.data(), static_cast<std::size_t>(in_a.gcount())) != 0)
            return false;
    }
}

TEST(LargeTransfers, HalfAGigabyteEachWayInBoundedMemory) {
#ifdef TAVRO_SANITIZED
    GTEST_SKIP() << "memory figures mean nothing under a sanitizer";
#endif
    TAVRO_REQUIRE_SSHD(sshd);
    Harness h;
    RemoteFolder remote;
    testsupport::TempDir local;
    const auto id = open_sftp(h, *sshd);
    {
        // The scope closes the stream, so the whole file is flushed before the upload reads it.
        std::ofstream out(local.path() / "source.bin", std::ios::binary);
        std::vector<char> bytes(block);
        for (std::size_t i = 0; i < blocks; ++i) {
            fill(bytes, i);
            out.write(bytes.data(), block);
        }
    }
    const std::uint64_t size = block * blocks;

    testsupport::reset_peak_memory();
    const std::uint64_t before = status_bytes("VmRSS");

    const auto up = h.call("sftp_upload_file",
                           {{"sftpId", id},
                            {"transferId", "big"},
                            {"localPath", (local.path() / "source.bin").string()},
                            {"remotePath", remote / "big.bin"}},
                           std::chrono::minutes(5));
    ASSERT_TRUE(up.ok) << up.failure;
    EXPECT_EQ(up.value, size);
    const auto down = h.call("sftp_download_file",
                             {{"sftpId", id},
                              {"remotePath", remote / "big.bin"},
                              {"localPath", (local.path() / "back.bin").string()}},
                             std::chrono::minutes(5));
    ASSERT_TRUE(down.ok) << down.failure;
    EXPECT_EQ(down.value, size);

    const std::uint64_t peak = status_bytes("VmHWM");
    // The min keeps the unsigned difference from wrapping: a peak of 90 against 100 before gives
    // 0.
    EXPECT_LT(peak - std::min(peak, before), allowed_growth) << "peak " << peak << ", before " << before;
    EXPECT_EQ(fs::file_size(local.path() / "back.bin"), size);
    EXPECT_TRUE(same_files(local.path() / "source.bin", local.path() / "back.bin"));
}

}  // namespace
