#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/exit_removals.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

// The name of a file that holds new content beside its target until it is put in place: hidden,
// unlikely to be taken, and of a fixed short length, so that any target name the system takes
// leaves room for it in the same folder.
std::string temporary_name();

// The new content of a local file, written aside and put in place whole at the end, so that a
// failure leaves the target as it was and a crash leaves nothing behind.
// - A link is followed to the file it names, which is written; the link stays a link.
// - A target this process may not write is refused.
// - The content goes into an unnamed file (O_TMPFILE) in the target's folder, linked into place at
//   the end. Where the file system has no unnamed files, a hidden file with a short name of its
//   own stands in, removed on failure and when the process ends through end_process.
// - Where no file can be made beside the target (a folder this process may not write), or the
//   target is not a regular file, the content is gathered in the system's temporary folder and
//   then written into the target itself; so is a target that may be written but not replaced
//   (another's file in a sticky folder), from the file beside it.
// The new file takes the earlier target's mode, else the mode new files get (0666 less the umask).
// Errors carry the system's text.
class FileReplacement {
public:
    static base::Result<FileReplacement> begin(const std::string& target);

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&&) = delete;
    ~FileReplacement();

    // Writes `bytes` at `offset` of the new content.
    bool write_at(std::uint64_t offset, std::string_view bytes);
    // Cuts the new content at `size` and puts it in place.
    base::Status commit(std::uint64_t size);

private:
    FileReplacement() = default;
    int make_temp(int folder_fd);
    int put_in_place();
    base::Status write_into_target(std::uint64_t size);

    UniqueFd folder_;  // holds the file to write, under name_
    std::string name_;
    UniqueFd target_;  // the target open for writing, kept when it is written in place
    bool exists_ = false;
    bool in_place_ = false;
    mode_t mode_ = 0;
    UniqueFd staging_folder_;  // the system's temporary folder, for a target written in place
    int temp_folder_ = -1;     // folder_ or staging_folder_
    UniqueFd temp_;
    std::string temp_name_;  // empty for an unnamed file
    RemovedAtExit temp_registered_;
};

}  // namespace platform
