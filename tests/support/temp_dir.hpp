#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A temporary data folder: XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME point inside it for
// as long as it lives (and back to what they were afterwards).
class TempDataHome {
public:
    TempDataHome();
    ~TempDataHome();

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path config_home() const { return dir_.path() / "config"; }
    std::filesystem::path data_dir() const { return config_home() / "Tavro"; }
    std::filesystem::path database_file() const { return data_dir() / "tavro.db"; }

private:
    TempDir dir_;
    std::string saved_[3];
    bool had_[3] = {};
};

}  // namespace testsupport
