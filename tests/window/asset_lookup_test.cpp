/*
 * Checks how a request path becomes one of the page's files: the path is decoded, looked up in a
 * table of assets, and answered with the entry document when nothing matches. The lookup cases run
 * against a small table built here, so they hold whatever the real build contains. The compiled-in
 * table and a broken entry then test decompression, while the origin and media type checks need no
 * table at all.
 */
#include "shell/asset_lookup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "shell/media_type.hpp"

namespace {

using shell::PageAsset;
using testing::HasSubstr;

// A table shaped like the page's build output.
const PageAsset table[] = {
    {"/assets/index-AbCd1234.css", "text/css", {}},
    {"/assets/index-AbCd1234.js", "text/javascript", {}},
    {"/assets/jetbrains-mono-latin-400-normal.woff2", "font/woff2", {}},
    {"/docs/index.html", "text/html", {}},
    {"/index.html", "text/html", {}},
    {"/notes.html", "text/html", {}},
    {"/tavro.svg", "image/svg+xml", {}},
    {"/terminal.svg", "image/svg+xml", {}},
    {"/\xc3\xa9t\xc3\xa9.txt", "text/plain", {}},
};

struct LookupCase {
    std::string_view request;
    std::string_view key;
};

// The query and fragment go before the trailing slash: in "/terminal.svg/?v=2#x" the slash is last
// only once "?v=2#x" is cut. "/?/tavro.svg" is therefore just "/". A path without a file of its
// own may still match with ".html" or "/index.html" added, as "/notes" and "/docs" do; "/assets/"
// has neither and gets the entry document.
constexpr LookupCase lookups[] = {
    {"", "/index.html"},
    {"/", "/index.html"},
    {"/index.html", "/index.html"},
    {"/tavro.svg", "/tavro.svg"},
    {"/terminal.svg", "/terminal.svg"},  // the second logo, which nothing references
    {"/terminal.svg/", "/terminal.svg"},
    {"/terminal.svg?v=2", "/terminal.svg"},
    {"/terminal.svg#top", "/terminal.svg"},
    {"/terminal.svg/?v=2#x", "/terminal.svg"},
    {"/%74erminal%2Esvg", "/terminal.svg"},
    {"/assets/index-AbCd1234.js", "/assets/index-AbCd1234.js"},
    {"/assets%2Findex-AbCd1234.css", "/assets/index-AbCd1234.css"},
    {"/notes", "/notes.html"},
    {"/docs", "/docs/index.html"},
    {"/docs/", "/docs/index.html"},
    {"/missing.js", "/index.html"},
    {"/assets/", "/index.html"},
    {"/%C3%A9t%C3%A9.txt", "/\xc3\xa9t\xc3\xa9.txt"},
    {"/%E9t%E9.txt", "/index.html"},  // Latin-1 bytes become U+FFFD, which names no file
    {"/%zz", "/index.html"},
    {"/?/tavro.svg", "/index.html"},
};

TEST(AssetLookup, FindsTheFileForEachRequestPath) {
    for (const auto& c : lookups) {
        SCOPED_TRACE(std::string(c.request));
        const PageAsset* asset = shell::lookup_asset(table, c.request);
        // Stops the test at a null result, which the next line would dereference.
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->key, c.key);
    }
}

TEST(AssetLookup, DecodesTheRequestPath) {
    EXPECT_EQ(shell::request_path("/"), "index.html");
    EXPECT_EQ(shell::request_path("//"), "");  // "/" dropped, then the leading "/"
    EXPECT_EQ(shell::request_path("/a%20b/"), "a b");
    // The three bytes are U+FFFD in UTF-8, put in place of E9, which is not valid UTF-8 alone.
    EXPECT_EQ(shell::request_path("/%E9"), "\xef\xbf\xbd");
    // A percent sign without two hex digits after it stays as text.
    EXPECT_EQ(shell::request_path("/100%"), "100%");
}

// The fallback is itself a lookup of "/index.html" in the given table, so a table without that key
// yields null and callers have to check for it.
TEST(AssetLookup, AnswersNothingWithoutAnEntryDocument) {
    const PageAsset only_logo[] = {{"/tavro.svg", "image/svg+xml", {}}};
    EXPECT_EQ(shell::lookup_asset(only_logo, "/missing"), nullptr);
}

TEST(AssetLookup, TellsTheProgramsOriginFromLookalikes) {
    EXPECT_TRUE(shell::is_page_origin_uri("tavro://localhost"));
    EXPECT_TRUE(shell::is_page_origin_uri("tavro://localhost/"));
    EXPECT_TRUE(shell::is_page_origin_uri("tavro://localhost/assets/x.js?y"));
    EXPECT_FALSE(shell::is_page_origin_uri("tavro://localhost.example/"));
    EXPECT_FALSE(shell::is_page_origin_uri("tavro://localhost:8080/"));
    EXPECT_FALSE(shell::is_page_origin_uri("http://localhost/"));
    EXPECT_FALSE(shell::is_page_origin_uri("TAVRO://localhost/"));
}

// The extension is looked for in the last path component: the dot in "/a.b/c" belongs to a
// directory, so the general binary type is given, as for a name with no dot.
TEST(MediaType, FollowsTheExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-x.js", "text/javascript"},
        {"/assets/index-x.css", "text/css"},
        {"/tavro.svg", "image/svg+xml"},
        {"/a/b.woff2", "font/woff2"},
        {"/a/b.woff", "font/woff"},
        {"/README", "application/octet-stream"},
        {"/a.b/c", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(shell::media_type_for(path), type);
    }
}

// The table compiled into this program: the entry document decompresses to the page.
TEST(PageAssets, EntryDocumentIsCompiledIn) {
    const PageAsset* entry = shell::lookup_asset(shell::page_assets(), "/");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->key, "/index.html");
    EXPECT_EQ(entry->media_type, "text/html");
    const auto bytes = shell::decompress_asset(*entry);
    ASSERT_TRUE(bytes.ok()) << bytes.error().chain_text();
    const std::string html(bytes->begin(), bytes->end());
    EXPECT_THAT(html, HasSubstr("<title>Tavro SSH</title>"));
}

TEST(PageAssets, CorruptBytesFailToDecompress) {
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
    // Key and type match a real entry, so the failure comes from the bytes.
    const PageAsset broken{"/index.html", "text/html", garbage};
    const auto bytes = shell::decompress_asset(broken);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().message(), "Failed to decompress page asset");
}

}  // namespace
