#include "export_format/folder_tree.hpp"

#include <cstddef>
#include <utility>

namespace export_format {

using database::Folder;

base::Result<std::vector<Folder>> get_all_folders_recursive(database::Database& db, std::int64_t user_id) {
    auto rows = db.get_all_folders(user_id);
    if (!rows) return std::move(rows).error();

    // Positions in `rows`, by parent, in the order read.
    std::vector<std::size_t> roots;
    std::unordered_map<std::int64_t, std::vector<std::size_t>> children;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const Folder& folder = (*rows)[i];
        if (folder.parent_id) {
            children[*folder.parent_id].push_back(i);
        } else {
            roots.push_back(i);
        }
    }

    // The sibling lists being walked, innermost last, each with the next position to take.
    struct Level {
        const std::vector<std::size_t>* siblings;
        std::size_t next;
    };
    std::vector<Level> walk{{&roots, 0}};
    std::vector<Folder> all;
    all.reserve(rows->size());
    while (!walk.empty()) {
        Level& level = walk.back();
        if (level.next == level.siblings->size()) {
            walk.pop_back();
            continue;
        }
        Folder& folder = (*rows)[(*level.siblings)[level.next++]];
        const auto below = children.find(folder.id);
        all.push_back(std::move(folder));
        // Each folder has one parent, so it is reached at most once.
        if (below != children.end()) walk.push_back({&below->second, 0});
    }
    return all;
}

std::unordered_map<std::int64_t, std::string> build_folder_paths(const std::vector<Folder>& folders) {
    std::unordered_map<std::int64_t, const Folder*> by_id;
    for (const Folder& folder : folders) by_id.emplace(folder.id, &folder);

    std::unordered_map<std::int64_t, std::string> paths;
    std::vector<const Folder*> unmade;
    for (const Folder& folder : folders) {
        // Up from the folder to the first one whose path is made (or to the top).
        unmade.clear();
        const std::string* base = nullptr;
        for (const Folder* at = &folder; at != nullptr && unmade.size() <= folders.size();) {
            if (const auto made = paths.find(at->id); made != paths.end()) {
                base = &made->second;
                break;
            }
            unmade.push_back(at);
            const auto parent = at->parent_id ? by_id.find(*at->parent_id) : by_id.end();
            at = parent != by_id.end() ? parent->second : nullptr;
        }
        // Then down again, each path from the one above it.
        for (auto it = unmade.rbegin(); it != unmade.rend(); ++it) {
            std::string path = base != nullptr ? *base + "/" + (*it)->name : (*it)->name;
            base = &(paths[(*it)->id] = std::move(path));
        }
    }
    return paths;
}

}  // namespace export_format
