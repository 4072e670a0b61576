#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/error.hpp"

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
// is neither a folder nor a link counts as a file.
bridge::Result<std::vector<FolderEntry>> list_folder(const std::string& folder);

}  // namespace platform
