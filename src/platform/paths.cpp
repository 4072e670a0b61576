/*
 * Derives the per-user folders from the environment and narrows permissions on what is kept there;
 * a variable that is unset, empty or relative counts as missing, and without a usable one the
 * caller gets nullopt.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
    if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return xdg;
    if (auto home = absolute_env("HOME")) return *home / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
    auto dir = config_dir();
    if (!dir) return std::nullopt;
    return *dir / "Tavro";
}

void make_private(const std::filesystem::path& folder, std::initializer_list<std::string_view> files) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // 0755 & 077 is 055, so the folder is changed; 0700 gives 0 and is left.
    if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
    for (const std::string_view name : files) {
        const auto file = folder / name;
        // lstat sees a link itself, so S_ISREG keeps chmod from reaching its target.
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
            ::chmod(file.c_str(), 0600);
    }
}

}  // namespace platform
