#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace platform {

// One entry of a local folder as the listing gives it, links not followed.
struct FolderEntry {
    enum class Kind { file, folder, link };
    std::string name;  // the file name's bytes
    Kind kind = Kind::file;
    std::uint64_t size = 0;
};

// Which step of reading a folder failed; the error's cause is the system's own text.
inline constexpr const char* folder_open_failed = "Failed to read local directory";
inline constexpr const char* folder_entry_failed = "Failed to read directory entry";
inline constexpr const char* folder_metadata_failed = "Failed to get metadata";

// The entries of `folder` in the order the system lists them, without "." and "..". Anything that
// is neither a folder nor a link counts as a file. A path with a NUL names no folder.
base::Result<std::vector<FolderEntry>> list_folder(const std::string& folder);

// A local tree walked depth first in listing order without recursion, so that no depth can
// overflow the stack: a tree deeper than any path the system takes ends with its error when the
// walk goes into a folder. Links are never followed; the caller chooses which folders to go into.
class FolderWalk {
public:
    // How the path of a sub-folder is made from its parent's: "/" and the name's bytes, or "/" and
    // the name as text (every part that is not UTF-8 replaced).
    enum class Paths { bytes, text };

    // Lists the top folder; the error is list_folder's.
    static base::Result<FolderWalk> start(std::string top, Paths paths);

    // The next entry of the folder being walked, going back up as folders end; nullptr at the end.
    const FolderEntry* next();
    // The path of the folder that holds the entry next() answered, as its parent's path and name.
    const std::string& folder() const { return frames_.back().folder; }
    // That entry's path below the top: the names as text, joined with "/".
    std::string relative() const;
    // Lists the folder entry next() answered and walks it before going on; the error is
    // list_folder's.
    base::Status descend();

private:
    struct Frame {
        std::vector<FolderEntry> entries;
        std::size_t next = 0;
        std::string folder;
        std::string prefix;  // the folder's own path below the top, as text
    };
    explicit FolderWalk(Paths paths) : paths_(paths) {}
    base::Status push(std::string folder, std::string prefix);

    Paths paths_;
    std::vector<Frame> frames_;
};

}  // namespace platform
