#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/memory.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"

namespace {

using bridge::Json;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Several listings of a large local folder at once, on as many workers, round after round: the
// memory they were built from goes back to the system, whichever thread built them. glibc on its
// own keeps it in each worker's arena, hundreds of MiB after these rounds.
TEST(LargeAnswers, TheMemoryTheyWereBuiltFromIsGivenBack) {
#ifdef TAVRO_SANITIZED
    GTEST_SKIP() << "memory figures mean nothing under a sanitizer";
#endif
    constexpr std::size_t files = 30'000;
    constexpr int at_once = 4;
    constexpr std::uint64_t allowed_growth = 32u << 20;
    testsupport::TempDir folder;
    for (std::size_t i = 0; i < files; ++i)
        std::ofstream(folder.path() / ("a file with a name of some length " + std::to_string(i) + ".txt"));
    testsupport::Harness h;
    const Json args = {{"localFolderPath", folder.path().string()}, {"remoteFolderPath", "/srv/upload"}};
    const auto round = [&] {
        std::vector<std::future<std::string>> answers;
        for (int i = 0; i < at_once; ++i)
            answers.push_back(h.start_text("list_folder_files_recursively", args));
        for (auto& answer : answers) {
            ASSERT_EQ(answer.wait_for(std::chrono::minutes(2)), std::future_status::ready);
            // Counted in the text: a JSON tree of it would be the test's own memory.
            EXPECT_EQ(count_of(answer.get(), R"({"local_path":)"), files);
        }
    };
    round();
    const std::uint64_t before = testsupport::status_bytes("VmRSS");
    for (int i = 0; i < 3; ++i) round();
    const std::uint64_t after = testsupport::status_bytes("VmRSS");
    EXPECT_LT(after, before + allowed_growth)
        << "resident " << (before >> 20) << " MiB before, " << (after >> 20) << " MiB after";
}

}  // namespace
