/*
 * Checks the walk that lists a user's folders and the paths built from its result. walked_paths
 * joins the two calls: the walk gives a list of folders, build_folder_paths turns that list into
 * paths looked up by id, and the paths are read back in list order. Hand-made lists then go
 * straight to the path builder, with parents that are missing or come late. The last test walks a
 * chain of 3000 folders on a thread with a small stack, to show that depth does not cost stack.
 */
#include "export_format/folder_tree.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using database::Folder;

// A fresh store with one user (id 1).
struct Store {
    // Members are built in this order and destroyed in reverse: db needs the path of dir, user
    // needs db, and db is gone before dir is.
    testsupport::TempDir dir;
    database::Database db = database::Database::open_file(dir.path() / "t.db").value();
    const std::int64_t user = db.create_user("u", "hash", "", "argon2id").value();

    std::int64_t folder(const std::string& name, std::optional<std::int64_t> parent = std::nullopt,
                        std::int64_t order = 0) {
        const std::int64_t id = db.create_folder(user, name, parent).value();
        EXPECT_TRUE(db.update_folders_order(user, {{id, order}}).ok());
        return id;
    }
};

// "path" of each folder in walk order.
std::vector<std::string> walked_paths(database::Database& db, std::int64_t user) {
    const auto folders = export_format::get_all_folders_recursive(db, user);
    EXPECT_TRUE(folders.ok());
    // EXPECT_TRUE lets the function go on after a failure, so this return keeps a failed result
    // from being dereferenced below.
    if (!folders) return {};
    const auto paths = export_format::build_folder_paths(*folders);
    std::vector<std::string> out;
    for (const Folder& f : *folders) out.push_back(paths.at(f.id));
    return out;
}

TEST(FolderTree, WalksDepthFirstWithSiblingsByOrderThenName) {
    Store s;
    // Creation runs against the expected order: b is made before a, and y before x, with equal
    // order values, so only the name can put a and x first.
    const auto b = s.folder("b", std::nullopt, 1);
    const auto a = s.folder("a", std::nullopt, 1);
    s.folder("z", std::nullopt, 0);
    s.folder("y", b, 2);
    const auto x = s.folder("x", b, 2);
    s.folder("w", x);
    s.folder("deep", s.folder("v", a));
    // Two root folders of one name come in the order they were made.
    s.folder("a", std::nullopt, 1);
    const std::vector<std::string> expected = {"z", "a", "a/v", "a/v/deep", "a", "b", "b/x", "b/x/w", "b/y"};
    EXPECT_EQ(walked_paths(s.db, s.user), expected);
    // Another user's folders are not seen.
    EXPECT_EQ(walked_paths(s.db, s.user + 1), std::vector<std::string>{});
}

TEST(FolderTree, PathsOfAListNotMadeByTheWalk) {
    const auto f = [](std::int64_t id, std::string name, std::optional<std::int64_t> parent) {
        Folder folder;
        folder.id = id;
        folder.name = std::move(name);
        folder.parent_id = parent;
        return folder;
    };
    struct Case {
        const char* name;
        std::vector<Folder> folders;
        std::vector<std::string> paths;  // by position in the list
    };
    const Case cases[] = {
        {"parent not in the list counts as root", {f(2, "b", 1), f(3, "c", 2)}, {"b", "b/c"}},
        {"child before its parent",
         {f(3, "c", 2), f(2, "b", 1), f(1, "a", std::nullopt)},
         {"a/b/c", "a/b", "a"}},
        {"a slash in a name is not escaped", {f(1, "x/y", std::nullopt), f(2, "z", 1)}, {"x/y", "x/y/z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto paths = export_format::build_folder_paths(c.folders);
        ASSERT_EQ(paths.size(), c.folders.size());
        // Paths are looked up by id, so the list's own order must not matter: in the second case
        // id 3 comes first and still gets "a/b/c".
        for (std::size_t i = 0; i < c.folders.size(); ++i) EXPECT_EQ(paths.at(c.folders[i].id), c.paths[i]);
    }
}

// Runs `body` on a thread of its own with a small stack, and waits for it.
void on_small_stack(const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 512 KiB over 3000 levels leaves about 174 bytes a level, too little for a usual recursive
    // frame.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // The thread gets only the address of body, which stays valid because the join below waits
    // before this function returns.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

TEST(FolderTree, ADeepChainNeedsNoDeepStack) {
    constexpr int depth = 3000;
    Store s;
    std::string path;
    ASSERT_TRUE(s.db.transaction([&]() -> base::Status {
                        // Empty for the first folder, which makes f0 a root; from then on it holds
                        // the id just created, so each folder sits inside the one before.
                        std::optional<std::int64_t> parent;
                        for (int i = 0; i < depth; ++i) {
                            auto id = s.db.create_folder(s.user, "f" + std::to_string(i), parent);
                            if (!id) return std::move(id).error();
                            parent = *id;
                        }
                        return {};
                    })
                    .ok());
    for (int i = 0; i < depth; ++i) path += (i ? "/f" : "f") + std::to_string(i);

    std::vector<std::string> paths;
    // paths is written on the other thread and read here only after the join. If the thread could
    // not be started, paths stays empty and the size check stops the test.
    on_small_stack([&] { paths = walked_paths(s.db, s.user); });
    ASSERT_EQ(paths.size(), static_cast<std::size_t>(depth));
    EXPECT_EQ(paths.front(), "f0");
    EXPECT_EQ(paths.back(), path);
}

}  // namespace
