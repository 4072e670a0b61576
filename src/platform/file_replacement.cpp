#include "platform/file_replacement.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "platform/os_error.hpp"

namespace platform {

namespace {

using base::Error;
using base::Status;

// The kernel's own limit of links followed in one path.
constexpr int max_link_hops = 40;
constexpr int max_name_tries = 100;

Error os_failure(int err) {
    return Error(os_error_text(err));
}

// The folder part and the last name of a path: "a/b" gives "a" and "b", "/b" gives "/" and "b",
// "b" gives "." and "b".
std::pair<std::string, std::string> split_last(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {".", std::string(path)};
    std::string folder(path.substr(0, slash));
    if (folder.empty()) folder = "/";
    return {std::move(folder), std::string(path.substr(slash + 1))};
}

UniqueFd open_folder(int base, const std::string& path) {
    return UniqueFd(::openat(base, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The mode a newly created file gets here: 0666 less the process's umask, read without changing it.
mode_t default_file_mode() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 0644;
}

// $TMPDIR when it is an absolute path, else /tmp.
std::string system_temp_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
}

}  // namespace

std::string temporary_name() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits = 0;
    // Random where the kernel gives it; the counter keeps retries apart either way.
    (void)::getrandom(&bits, sizeof bits, 0);
    bits ^= counter.fetch_add(1) * 0x9e3779b97f4a7c15u;
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = ".tavro-part-";
    for (int shift = 60; shift >= 0; shift -= 4) name += hex[(bits >> shift) & 0xf];
    return name;
}

base::Result<FileReplacement> FileReplacement::begin(const std::string& target) {
    // No system call can name such a path: it would stop at the NUL and name another file.
    if (target.find('\0') != std::string::npos) return os_failure(EINVAL);
    FileReplacement r;
    auto [folder_path, name] = split_last(target);
    r.folder_ = open_folder(AT_FDCWD, folder_path);
    if (!r.folder_) return os_failure(errno);

    // Links are followed to the file they name (which may not exist yet), as an open would.
    for (int hops = 0;; ++hops) {
        if (name.empty()) return os_failure(EISDIR);
        struct stat st {};
        if (::fstatat(r.folder_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) break;
            return os_failure(errno);
        }
        if (!S_ISLNK(st.st_mode)) break;
        if (hops == max_link_hops) return os_failure(ELOOP);
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(r.folder_.get(), name.c_str(), link.data(), link.size());
        if (n < 0) return os_failure(errno);
        if (static_cast<std::size_t>(n) >= link.size()) return os_failure(ENAMETOOLONG);
        link.resize(static_cast<std::size_t>(n));
        auto [link_folder, link_name] = split_last(link);
        UniqueFd next = open_folder(r.folder_.get(), link_folder);
        if (!next) return os_failure(errno);
        r.folder_ = std::move(next);
        name = std::move(link_name);
    }
    r.name_ = std::move(name);

    // The permission check itself: an open for writing, which neither empties nor touches the file.
    r.target_.reset(::openat(r.folder_.get(), r.name_.c_str(),
                             O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (r.target_) {
        struct stat st {};
        if (::fstat(r.target_.get(), &st) != 0) return os_failure(errno);
        r.exists_ = true;
        r.mode_ = st.st_mode & 07777;
        // A device or a pipe is written, never replaced by a file.
        r.in_place_ = !S_ISREG(st.st_mode);
        const int flags = ::fcntl(r.target_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(r.target_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return os_failure(errno);
    } else if (errno == ENOENT) {
        r.mode_ = default_file_mode();
    } else {
        return os_failure(errno);
    }

    if (!r.in_place_) {
        const int err = r.make_temp(r.folder_.get());
        if (err == 0) {
            r.target_.reset();
            return r;
        }
        // A folder this process may not write still holds a file it may.
        if (!r.exists_ || (err != EACCES && err != EPERM)) return os_failure(err);
        r.in_place_ = true;
    }
    r.staging_folder_ = open_folder(AT_FDCWD, system_temp_folder());
    if (!r.staging_folder_) return os_failure(errno);
    const int err = r.make_temp(r.staging_folder_.get());
    if (err != 0) return os_failure(err);
    return r;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      exists_(other.exists_),
      in_place_(other.in_place_),
      mode_(other.mode_),
      staging_folder_(std::move(other.staging_folder_)),
      temp_folder_(std::exchange(other.temp_folder_, -1)),
      temp_(std::move(other.temp_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      temp_registered_(std::move(other.temp_registered_)) {}

FileReplacement::~FileReplacement() {
    if (!temp_name_.empty()) ::unlinkat(temp_folder_, temp_name_.c_str(), 0);
}

// An unnamed file where the file system has them, else a named one registered for removal.
// Answers 0 or the errno of the last attempt.
int FileReplacement::make_temp(int folder_fd) {
    temp_.reset(::openat(folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (temp_) {
        temp_folder_ = folder_fd;
        return 0;
    }
    for (int tries = 0; tries < max_name_tries; ++tries) {
        std::string name = temporary_name();
        RemovedAtExit registered(folder_fd, name);
        temp_.reset(
            ::openat(folder_fd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (temp_) {
            temp_folder_ = folder_fd;
            temp_name_ = std::move(name);
            temp_registered_ = std::move(registered);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

bool FileReplacement::write_at(std::uint64_t offset, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(temp_.get(), bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Status FileReplacement::commit(std::uint64_t size) {
    if (::ftruncate(temp_.get(), static_cast<off_t>(size)) != 0) return os_failure(errno);
    if (!in_place_) {
        if (::fchmod(temp_.get(), mode_) != 0) return os_failure(errno);
        const int err = put_in_place();
        if (err == 0) return {};
        // A sticky folder takes new files but keeps others' files from being replaced: one that
        // this process may write is written in place.
        if (!exists_ || (err != EPERM && err != EACCES)) return os_failure(err);
        target_.reset(::openat(folder_.get(), name_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
        if (!target_) return os_failure(errno);
    }
    return write_into_target(size);
}

// A new target takes the file's first name; an existing one is replaced at once by a rename, so
// that no moment shows it missing or half written. Answers 0 or the errno.
int FileReplacement::put_in_place() {
    if (!temp_name_.empty()) {
        if (::renameat(folder_.get(), temp_name_.c_str(), folder_.get(), name_.c_str()) != 0) return errno;
        temp_name_.clear();
        temp_registered_.release();
        return 0;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(temp_.get());
    const auto link_as = [&](const std::string& name) {
        if (::linkat(AT_FDCWD, self.c_str(), folder_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        // Without /proc; needs a recent kernel or the right to read any file.
        return errno == ENOENT && ::linkat(temp_.get(), "", folder_.get(), name.c_str(), AT_EMPTY_PATH) == 0;
    };
    if (!exists_) {
        if (link_as(name_)) return 0;
        if (errno != EEXIST) return errno;
    }
    for (int tries = 0; tries < max_name_tries; ++tries) {
        const std::string name = temporary_name();
        const RemovedAtExit registered(folder_.get(), name);
        if (!link_as(name)) {
            if (errno == EEXIST) continue;
            return errno;
        }
        if (::renameat(folder_.get(), name.c_str(), folder_.get(), name_.c_str()) == 0) return 0;
        const int err = errno;
        ::unlinkat(folder_.get(), name.c_str(), 0);
        return err;
    }
    return EEXIST;
}

// Emptied first, then written from the start; a failure here may leave it partly written.
Status FileReplacement::write_into_target(std::uint64_t size) {
    struct stat st {};
    if (::fstat(target_.get(), &st) != 0) return os_failure(errno);
    if (S_ISREG(st.st_mode) && ::ftruncate(target_.get(), 0) != 0) return os_failure(errno);
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < size) {
        const ssize_t n =
            ::sendfile(target_.get(), temp_.get(), &offset, static_cast<std::size_t>(size - offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure(errno);
        if (n == 0) return os_failure(EIO);
    }
    // Some file systems report a failed write only here.
    if (::close(target_.release()) != 0) return os_failure(errno);
    return {};
}

}  // namespace platform
