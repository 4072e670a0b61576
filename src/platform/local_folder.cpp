#include "platform/local_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/c_free.hpp"
#include "platform/os_error.hpp"

namespace platform {

bridge::Result<std::vector<FolderEntry>> list_folder(const std::string& folder) {
    const std::unique_ptr<DIR, CFree<closedir>> dir(::opendir(folder.c_str()));
    if (!dir) return bridge::Error(folder_open_failed, {last_os_error_text()});
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(dir.get());
        if (found == nullptr) {
            if (errno != 0) return bridge::Error(folder_entry_failed, {last_os_error_text()});
            return entries;
        }
        const std::string name = found->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return bridge::Error(folder_metadata_failed, {last_os_error_text()});
        }
        FolderEntry entry;
        entry.name = name;
        entry.kind = S_ISLNK(st.st_mode)   ? FolderEntry::Kind::link
                     : S_ISDIR(st.st_mode) ? FolderEntry::Kind::folder
                                           : FolderEntry::Kind::file;
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entries.push_back(std::move(entry));
    }
}

}  // namespace platform
