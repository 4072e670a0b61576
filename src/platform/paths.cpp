#include "platform/paths.hpp"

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

}  // namespace platform
