/*
 * Reads a folder whole into memory and walks trees with a stack of such listings. A walk starts
 * with the top folder's frame; next() hands out entries from the last frame and drops frames that
 * have run out, while descend() pushes the listing of the entry just handed out, so its contents
 * come before its remaining siblings. relative() and descend() look at index next - 1 of the last
 * frame, so each needs a next() that answered an entry, with no successful descend() in between.
 */
#include "platform/local_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/c_free.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace platform {

base::Result<std::vector<FolderEntry>> list_folder(const std::string& folder) {
    if (folder.find('\0') != std::string::npos)
        return base::Error(folder_open_failed, {os_error_text(EINVAL)});
    const std::unique_ptr<DIR, CFree<closedir>> dir(::opendir(folder.c_str()));
    if (!dir) return base::Error(folder_open_failed, {last_os_error_text()});
    std::vector<FolderEntry> entries;
    for (;;) {
        // readdir answers nullptr both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* found = ::readdir(dir.get());
        if (found == nullptr) {
            if (errno != 0) return base::Error(folder_entry_failed, {last_os_error_text()});
            return entries;
        }
        const std::string name = found->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry deleted since readdir named it fails the whole listing here.
        if (::fstatat(::dirfd(dir.get()), found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return base::Error(folder_metadata_failed, {last_os_error_text()});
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

base::Result<FolderWalk> FolderWalk::start(std::string top, Paths paths) {
    FolderWalk walk(paths);
    auto pushed = walk.push(std::move(top), "");
    if (!pushed) return std::move(pushed).error();
    return walk;
}

base::Status FolderWalk::push(std::string folder, std::string prefix) {
    auto entries = list_folder(folder);
    if (!entries) return std::move(entries).error();
    frames_.push_back(Frame{std::move(entries).value(), 0, std::move(folder), std::move(prefix)});
    return {};
}

const FolderEntry* FolderWalk::next() {
    while (!frames_.empty()) {
        Frame& frame = frames_.back();
        if (frame.next < frame.entries.size()) return &frame.entries[frame.next++];
        frames_.pop_back();
    }
    return nullptr;
}

std::string FolderWalk::relative() const {
    const Frame& frame = frames_.back();
    const std::string name = decode_utf8_lossy(frame.entries[frame.next - 1].name);
    // With prefix "a/b", entry "c" gives "a/b/c"; directly below the top it is just "c".
    return frame.prefix.empty() ? name : frame.prefix + "/" + name;
}

base::Status FolderWalk::descend() {
    const Frame& frame = frames_.back();
    const std::string& name = frame.entries[frame.next - 1].name;
    // Built as a value before push() grows frames_, which may move the frame referred to here.
    std::string path = frame.folder + "/" + (paths_ == Paths::bytes ? name : decode_utf8_lossy(name));
    return push(std::move(path), relative());
}

}  // namespace platform
