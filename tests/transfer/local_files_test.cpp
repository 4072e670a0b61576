/*
 * Checks two local queries through the harness: the recursive listing of a folder, which pairs
 * each file with a remote path, and the metadata of a single path. Each test builds a small tree
 * in temporary folders, then compares the JSON answer or the error text exactly. The two treat
 * symbolic links differently: the listing leaves them out, while the metadata describes what a
 * link points to.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using bridge::Json;
using testsupport::Harness;
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next call looks at it. Without bytes the file is created empty.
void touch(const fs::path& path, const std::string& bytes = "") {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(LocalFiles, ListsEveryFileWithItsRemotePath) {
    Harness h;
    testsupport::TempDir dir;
    testsupport::TempDir elsewhere;
    const fs::path site = dir.path() / "site";
    fs::create_directories(site / "css");
    // An empty folder adds no entry to the listing.
    fs::create_directories(site / "images" / "none");
    touch(site / "index.html", "<html></html>");
    touch(site / "css" / "main.css", "body {}");
    touch(elsewhere.path() / "hidden.txt");
    // Neither link may show up in the listing: not the files behind the folder link, nor the link
    // to a file that is itself listed.
    fs::create_directory_symlink(elsewhere.path(), site / "linked");
    fs::create_symlink(site / "index.html", site / "index-link.html");

    // Expected: the system's listing order, folders expanded where they stand.
    std::vector<std::string> order;
    // The order of a directory iterator is unspecified, so the expected order is read from the
    // same folder instead of being fixed here. The images folder and both links add nothing.
    for (const auto& entry : fs::directory_iterator(site)) {
        const std::string name = entry.path().filename();
        if (name == "css") order.push_back("css/main.css");
        if (name == "index.html") order.push_back("index.html");
    }
    // A trailing "/" on the local folder is not doubled where a name is joined to it, but stays
    // doubled in the folder listed for a sub-folder (the top folder, "/" and its relative path).
    const struct {
        std::string local;
        std::string remote;
        std::string index_path;
        std::string css_path;
    } forms[] = {
        {site.string(), "/var/www/site", site.string() + "/index.html", site.string() + "/css/main.css"},
        {site.string(), "/var/www/site/", site.string() + "/index.html", site.string() + "/css/main.css"},
        {site.string() + "/", "/r", site.string() + "/index.html", site.string() + "//css/main.css"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.local + " to " + form.remote);
        const Json listed = h.ok("list_folder_files_recursively",
                                 {{"localFolderPath", form.local}, {"remoteFolderPath", form.remote}});
        // Stops here on a wrong count, since the loop below indexes two entries.
        ASSERT_EQ(listed.size(), 2u) << listed.dump();
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string relative = order[i];
            // The remote side always gets a "/" of its own: "/var/www/site/" gives
            // "/var/www/site//css/main.css", while the relative path has no leading slash.
            EXPECT_EQ(listed[i],
                      (Json{{"local_path", relative == "index.html" ? form.index_path : form.css_path},
                            {"remote_path", form.remote + "/" + relative},
                            {"relative_path", relative},
                            {"size", fs::file_size(site / relative)}}));
        }
    }

    // Folders without a single file give an empty array, not null or an error.
    fs::create_directories(dir.path() / "hollow" / "a" / "b");
    EXPECT_EQ(h.ok("list_folder_files_recursively",
                   {{"localFolderPath", (dir.path() / "hollow").string()}, {"remoteFolderPath", "/r"}}),
              Json::array());
    // The top folder must exist and be a folder: naming a file fails instead of listing that one
    // file.
    const struct {
        fs::path folder;
        const char* failure;
    } failures[] = {{dir.path() / "missing", "No such file or directory (os error 2)"},
                    {site / "index.html", "Not a directory (os error 20)"}};
    for (const auto& c : failures) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(h.fails("list_folder_files_recursively",
                          {{"localFolderPath", c.folder.string()}, {"remoteFolderPath", "/r"}}),
                  c.failure);
    }
}

TEST(LocalFiles, MetadataFollowsLinks) {
    Harness h;
    testsupport::TempDir dir;
    fs::create_directory(dir.path() / "folder");
    touch(dir.path() / "file");
    fs::create_directory_symlink(dir.path() / "folder", dir.path() / "folder-link");
    fs::create_symlink(dir.path() / "file", dir.path() / "file-link");
    const struct {
        const char* name;
        bool is_dir;
    } cases[] = {{"folder", true}, {"file", false}, {"folder-link", true}, {"file-link", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends at a folder or a regular file, so the two flags are exact opposites.
        EXPECT_EQ(h.ok("get_path_metadata", {{"path", (dir.path() / c.name).string()}}),
                  (Json{{"is_dir", c.is_dir}, {"is_file", !c.is_dir}}));
    }
    // This command puts a prefix before the system's error text; the listing returns that text
    // bare.
    EXPECT_EQ(h.fails("get_path_metadata", {{"path", (dir.path() / "missing").string()}}),
              "Failed to get metadata: No such file or directory (os error 2)");
}

}  // namespace
