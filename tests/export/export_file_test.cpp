/*
 * Checks sealed export files in both directions: what the sealer writes is opened by the
 * exporttest helpers, and what those helpers seal is opened by the code under test, so a mistake
 * made alike in sealing and opening still shows. The last test looks at the layout alone and
 * decrypts nothing.
 */
#include "export_format/export_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "export/sealed_file.hpp"

namespace {

constexpr std::string_view json = R"({"version":"1.0","folders":[],"sessions":[]})";

TEST(ExportFile, SealsInTheDocumentedLayout) {
    const auto file = export_format::seal_export_file(json, "pässword");
    ASSERT_TRUE(file.ok()) << file.error().message();
    // 22 characters of salt, the separator, a 12-byte nonce and the 16 bytes that sealing adds: 22
    // + 1 + 12 + 16 = 51.
    ASSERT_EQ(file->size(), json.size() + 51);
    EXPECT_EQ(exporttest::decode_salt(std::string(file->begin(), file->begin() + 22)).size(), 16U);
    EXPECT_EQ(exporttest::open(*file, "pässword"), json);
    EXPECT_THROW(exporttest::open(*file, "password"), std::runtime_error);

    // A fresh salt and nonce each time.
    const auto again = export_format::seal_export_file(json, "pässword");
    ASSERT_TRUE(again.ok());
    EXPECT_NE(std::string(file->begin(), file->begin() + 35),
              std::string(again->begin(), again->begin() + 35));
}

TEST(ExportFile, OpensAFileSealedElsewhere) {
    const auto file = exporttest::seal(exporttest::salt16, "", json);
    const auto plain = export_format::open_export_file(file, "");
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(*plain, json);
}

// The largest file an export may be is taken apart; one byte more is refused before any scan.
TEST(ExportFile, TheLayoutChecksStopAtTheLargestExport) {
    constexpr std::size_t largest = 16u << 20;
    const std::string head = std::string(exporttest::salt16) + "|";
    exporttest::Bytes file(head.begin(), head.end());
    // Zeros will do, since the split only takes the parts apart: the first 12 count as the nonce,
    // the rest as sealed bytes.
    file.resize(largest, 0);
    const auto parts = export_format::split_export_file(file);
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    EXPECT_EQ(parts->sealed.size(), largest - head.size() - 12);
    file.push_back(0);
    const auto refused = export_format::split_export_file(file);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Format de fichier invalide");
}

}  // namespace
