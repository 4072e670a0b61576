#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "platform/file_replacement.hpp"
#include "platform/local_folder.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "sftp/sftp_session.hpp"
#include "sftp/sftp_streams.hpp"

namespace sftp {

namespace {

using base::Error;
using base::Result;
using base::Status;

constexpr const char* local_read_failed = "Failed to read local file";
constexpr const char* local_write_failed = "Failed to write local file";
constexpr const char* remote_write_failed = "Failed to write to remote file";

// Repeats a positional read or write until all `length` bytes are done; an early end (a file that
// shrank meanwhile, a full disk) is a failure.
template <class Step>
bool whole(std::size_t length, Step step) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_exactly(int fd, std::uint64_t offset, std::span<char> into) {
    return whole(into.size(), [&](std::size_t done) {
        return ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    });
}

// The local file to upload, opened and sized before anything remote is touched.
struct LocalSource {
    platform::UniqueFd fd;
    std::uint64_t size = 0;
};

Result<LocalSource> open_local(const std::string& path) {
    // The open would stop at a NUL and read another file.
    if (path.find('\0') != std::string::npos) return Error(local_read_failed);
    // Non-blocking, so that a pipe in a folder being uploaded cannot hold the upload for ever.
    LocalSource source{platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), 0};
    struct stat st {};
    if (!source.fd || ::fstat(source.fd.get(), &st) != 0 || S_ISDIR(st.st_mode))
        return Error(local_read_failed);
    source.size = static_cast<std::uint64_t>(st.st_size);
    return source;
}

}  // namespace

// The remote side of one file upload, from the OPEN on. The exchange lock is held for the opening
// and for what follows the writes alone, so uploads on one session write side by side.
Result<std::uint64_t> SftpSession::upload_one(int local_fd, std::uint64_t size,
                                              const std::string& remote_path, const ByteProgress& progress,
                                              const CancelSignal* cancel) {
    // A cancel also ends the waits for replies that do not come, the OPEN's among them.
    const std::stop_token give_up = cancel != nullptr ? cancel->token() : std::stop_token();
    auto opened = [&] {
        const FairLock::Guard exchange(exchange_);
        return begin_write(remote_path, give_up);
    }();
    auto* target = std::get_if<WriteTarget>(&opened);
    if (target == nullptr) {
        if (std::get<OpenFailure>(opened) == OpenFailure::unanswered && cancel != nullptr &&
            cancel->cancelled())
            return Error("Transfer cancelled by user");
        return Error("Failed to create remote file");
    }
    const std::string& handle = target->handle;
    // The CLOSE goes right behind the last WRITE: the server takes a handle's requests in order, and
    // a small file then costs two round trips, not three. Its reply still comes after the writes'.
    std::optional<Client::Pending> closing;
    const WriteHooks hooks{.cancel = cancel,
                           .taken =
                               [&](std::uint64_t written) {
                                   if (progress) progress(written, size);
                               },
                           .last_sent = [&] { closing.emplace(send_close(handle)); }};
    const auto closed = [&](bool wait, const std::stop_token& stop) {
        return close_ended(closing ? std::move(*closing) : send_close(handle), wait, stop);
    };
    const auto dropped = [&](const char* text, const std::stop_token& stop) -> Result<std::uint64_t> {
        const FairLock::Guard exchange(exchange_);
        drop_write(*target, remote_path, stop);
        return Error(text);
    };
    const WriteRun run = write_stream(
        *client_, handle, size, transfer_window,
        [&](std::uint64_t offset, std::span<char> into) { return read_exactly(local_fd, offset, into); },
        hooks);
    switch (run.end) {
        case WriteRun::End::cancelled:
            (void)closed(true, give_up);
            return dropped("Transfer cancelled by user", give_up);
        case WriteRun::End::source_failed:
            (void)closed(false, {});
            return dropped(local_read_failed, {});
        case WriteRun::End::remote_failed:
            (void)closed(false, {});
            return dropped(remote_write_failed, {});
        case WriteRun::End::done:
            break;
    }
    // The server may only find out at CLOSE that the bytes did not land.
    if (!closed(true, {}) && size > 0) return dropped(remote_write_failed, {});
    const FairLock::Guard exchange(exchange_);
    if (!finish_write(*target, remote_path)) {
        drop_write(*target, remote_path, {});
        return Error(remote_write_failed);
    }
    return size;
}

Result<std::uint64_t> SftpSession::upload_file(const std::string& local_path, const std::string& remote_path,
                                               const ByteProgress& progress, const CancelSignal& cancel) {
    auto source = open_local(local_path);
    if (!source) return std::move(source).error();
    return upload_one(source->fd.get(), source->size, remote_path, progress, &cancel);
}

Result<std::uint64_t> SftpSession::download_file(const std::string& remote_path,
                                                 const std::string& local_path) {
    // Such a path names no local file: nothing is asked of the server for it.
    if (local_path.find('\0') != std::string::npos) return Error(local_write_failed);
    const FairLock::Guard exchange(exchange_);
    const auto opened = open(remote_path, open_read);
    const auto* handle = std::get_if<std::string>(&opened);
    if (handle == nullptr) return Error("Failed to open remote file");
    // Begun with the first bytes, so that a remote file that cannot be read fails as a read even
    // where no local file can be written.
    std::optional<Result<platform::FileReplacement>> target;
    const auto local_ready = [&] {
        if (!target) target.emplace(platform::FileReplacement::begin(local_path));
        return target->ok();
    };
    const ReadRun run =
        read_stream(*client_, *handle, transfer_window, [&](std::uint64_t offset, std::string_view data) {
            return local_ready() && (*target)->write_at(offset, data);
        });
    if (run.end != ReadRun::End::eof) {
        (void)close_handle(*handle, false);
        return Error(run.end == ReadRun::End::remote_failed ? "Failed to read remote file"
                                                            : local_write_failed);
    }
    (void)close_handle(*handle, true);
    if (!local_ready() || !(*target)->commit(run.size)) return Error(local_write_failed);
    return run.size;
}

Status SftpSession::upload_folder_with_progress(const std::string& local_folder,
                                                const std::string& remote_folder,
                                                const FileProgress& progress, const CancelSignal* cancel) {
    auto walk = platform::FolderWalk::start(local_folder, platform::FolderWalk::Paths::bytes);
    if (!walk) return Error(walk.error().message());
    while (const platform::FolderEntry* entry = walk->next()) {
        if (cancel != nullptr && cancel->cancelled()) return Error("Transfer cancelled by user");
        if (entry->kind == platform::FolderEntry::Kind::link) continue;
        const std::string below = walk->relative();
        const std::string local_path = walk->folder() + "/" + entry->name;
        const std::string remote_path = remote_folder + "/" + below;
        if (entry->kind == platform::FolderEntry::Kind::folder) {
            if (!create_directory(remote_path)) return Error("Failed to create remote directory");
            const Status inner = walk->descend();
            if (!inner) return Error(inner.error().message());
            continue;
        }
        auto source = open_local(local_path);
        if (!source) return std::move(source).error();
        auto sent = upload_one(source->fd.get(), source->size, remote_path, nullptr, cancel);
        if (!sent) return std::move(sent).error();
        progress(below);
    }
    return {};
}

Result<std::uint64_t> count_files(const std::string& local_folder) {
    auto walk = platform::FolderWalk::start(local_folder, platform::FolderWalk::Paths::bytes);
    if (!walk) return std::move(walk).error();
    std::uint64_t count = 0;
    while (const platform::FolderEntry* entry = walk->next()) {
        if (entry->kind == platform::FolderEntry::Kind::file) ++count;
        if (entry->kind != platform::FolderEntry::Kind::folder) continue;
        auto inner = walk->descend();
        if (!inner) return std::move(inner).error();
    }
    return count;
}

}  // namespace sftp
