/*
 * Makes throwaway folders and, for the lifetime of one, points three environment variables into
 * it. Old values are kept by index, so the name table and the folder list must share one order.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {
constexpr const char* xdg_names[3] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempDataHome::TempDataHome() {
    const std::filesystem::path dirs[3] = {config_home(), dir_.path() / "data", dir_.path() / "cache"};
    for (int i = 0; i < 3; ++i) {
        if (const char* v = std::getenv(xdg_names[i])) {
            // Tells a variable set to an empty value from an unset one, which the destructor
            // removes again.
            had_[i] = true;
            saved_[i] = v;
        }
        std::filesystem::create_directories(dirs[i]);
        ::setenv(xdg_names[i], dirs[i].c_str(), 1);
    }
}

TempDataHome::~TempDataHome() {
    for (int i = 0; i < 3; ++i) {
        if (had_[i])
            ::setenv(xdg_names[i], saved_[i].c_str(), 1);
        else
            ::unsetenv(xdg_names[i]);
    }
}

}  // namespace testsupport
