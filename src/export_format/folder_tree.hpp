#pragma once

// A user's folder tree as the export file lists it: depth first, each folder with its path.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "database/database.hpp"

namespace export_format {

// Every folder that can be reached from the root, depth first: each folder followed at once by
// everything under it, siblings in the order of Database::get_folders. One query and no recursion,
// so neither the time nor the stack grows with the depth of the tree beyond the folders themselves.
base::Result<std::vector<database::Folder>> get_all_folders_recursive(database::Database& db,
                                                                      std::int64_t user_id);

// The path of every folder of the list, by id: the names from the root down joined by "/". A
// folder without a parent, or whose parent is not in the list, has its own name as path. Each path
// is made once, from its parent's.
std::unordered_map<std::int64_t, std::string> build_folder_paths(
    const std::vector<database::Folder>& folders);

}  // namespace export_format
