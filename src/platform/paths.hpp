#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace platform {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (when HOME is absolute).
std::optional<std::filesystem::path> config_dir();

// The program's data folder "Tavro" inside config_dir(): the database and known_hosts live there.
std::optional<std::filesystem::path> data_dir();

// Makes `folder` 0700 and each of the named regular files in it 0600 where they stand open to
// group or others (made by an older start, a copy or a wide umask). Links are left alone; what
// cannot be changed stays as it is.
void make_private(const std::filesystem::path& folder, std::initializer_list<std::string_view> files);

}  // namespace platform
