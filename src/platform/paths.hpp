#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (when HOME is absolute).
std::optional<std::filesystem::path> config_dir();

// The program's data folder "Tavro" inside config_dir(): the database and known_hosts live there.
std::optional<std::filesystem::path> data_dir();

}  // namespace platform
