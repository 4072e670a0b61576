/*
 * Checks two ways that text becomes file names: a suggested save name is cut to its last path
 * component, and a list of URIs is turned into decoded local paths.
 */
#include "shell/dialog_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A last component of ".." gives an empty name, since it means a directory and not a file.
TEST(SaveDialogName, KeepsOnlyTheLastPathComponent) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"report.txt", "report.txt"},
        {"tavro-sessions-1700000000000.tavro", "tavro-sessions-1700000000000.tavro"},
        {"../../etc/passwd", "passwd"},
        {"/home/user/.bashrc", ".bashrc"},
        {"dir/", ""},
        {"..", ""},
        {"a/..", ""},
        {"", ""},
        {"back\\slash.txt", "back\\slash.txt"},  // a valid name on Linux
    };
    for (const auto& [path, name] : cases) {
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(shell::save_dialog_name(path), name);
    }
}

TEST(UriList, GivesTheLocalPathsOfFileUris) {
    // Lines as GTK's file managers send them (RFC 2483: CRLF, comments allowed).
    const std::string list =
        "# dragged from the file manager\r\n"
        "file:///home/user/notes.txt\r\n"
        "file:///home/user/My%20Folder\r\n"
        "file://localhost/tmp/a%23b\r\n"
        "https://example.invalid/page\r\n"
        "file://otherhost/share/x\r\n"
        "file:///bad%zz\r\n"
        "file:///nul%00byte\r\n"
        "file:///last";
    // Four of the eight URIs remain. The host "localhost" counts as this machine, a bad line is
    // skipped without ending the list, and the last line needs no CRLF.
    const std::vector<std::string> expected = {"/home/user/notes.txt", "/home/user/My Folder", "/tmp/a#b",
                                               "/last"};
    EXPECT_EQ(shell::local_paths_of_uri_list(list), expected);
    EXPECT_TRUE(shell::local_paths_of_uri_list("").empty());
}

}  // namespace
