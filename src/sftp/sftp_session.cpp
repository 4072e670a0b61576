#include "sftp/sftp_session.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>

#include "platform/file_replacement.hpp"
#include "platform/utf8.hpp"
#include "sftp/sftp_streams.hpp"
#include "ssh/ssh_login.hpp"

namespace sftp {

namespace {

using base::Error;
using base::Result;
using base::Status;

constexpr std::uint32_t directory_bit = 0040000;
constexpr std::uint32_t file_type_bits = 0170000;
constexpr std::uint32_t regular_file_type = 0100000;
constexpr const char* posix_rename = "posix-rename@openssh.com";

bool is_ok(const Outcome& outcome) {
    const auto* status = outcome ? std::get_if<StatusReply>(&*outcome) : nullptr;
    return status != nullptr && status->code == status_ok;
}

bool is_eof(const Outcome& outcome) {
    const auto* status = outcome ? std::get_if<StatusReply>(&*outcome) : nullptr;
    return status != nullptr && status->code == status_eof;
}

// The one-bit test, not the whole file-type field: sockets and block devices count too, links do not.
bool counts_as_directory(const Attrs& attrs) {
    return attrs.permissions && (*attrs.permissions & directory_bit) != 0;
}

// A path a server can act on. One with a NUL names nothing: OpenSSH's server ends the session over
// it, and a server that reads it as a C string acts on the path before the NUL. One beyond the
// limit names nothing either, and one beyond the server's message limit ends the session too.
bool sendable(std::string_view path) {
    return path.size() <= max_remote_path_bytes && path.find('\0') == std::string_view::npos;
}

// A name a folder can hold. The others come only from a broken or hostile server: joined to the
// folder's path they name the folder itself, its parent, or a place anywhere else.
bool usable_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The folder part of a path, with its last "/": "a/b" gives "a/", "/b" gives "/", "b" gives "".
std::string_view folder_part(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// The link count of an "ls -l" line, its second field, as OpenSSH's and AsyncSSH's servers write it.
std::optional<std::uint64_t> links_of(std::string_view long_name) {
    const auto mode_end = long_name.find(' ');
    if (mode_end == std::string_view::npos) return std::nullopt;
    const auto first = long_name.find_first_not_of(' ', mode_end);
    if (first == std::string_view::npos) return std::nullopt;
    std::uint64_t links = 0;
    std::size_t at = first;
    for (; at < long_name.size() && long_name[at] >= '0' && long_name[at] <= '9' && at - first < 10; ++at)
        links = links * 10 + static_cast<std::uint64_t>(long_name[at] - '0');
    if (at == first || at == long_name.size() || long_name[at] != ' ') return std::nullopt;
    return links;
}

// `folder`, "/" and `name`, in a string of just that size: a listing holds one per entry, and
// joined by `+` each would take twice the room of a long folder path.
std::string entry_path(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder).append("/").append(name);
    return path;
}

}  // namespace

void FairLock::acquire() {
    std::unique_lock<std::mutex> l(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(l, [&] { return serving_ == ticket; });
}

void FairLock::release() {
    std::lock_guard<std::mutex> l(mutex_);
    ++serving_;
    turn_.notify_all();
}

Result<std::shared_ptr<SftpSession>> SftpSession::connect(std::string host, std::uint16_t port,
                                                          std::string username, AuthType auth,
                                                          std::chrono::milliseconds time_limit) {
    const auto deadline = ssh::StartClock::now() + time_limit;
    auto login = ssh::log_in(ssh::SshConfig{std::move(host), std::move(username), std::move(auth), port},
                             nullptr, deadline);
    if (!login) return std::move(login).error();
    auto client = Client::open(std::move(login).value(), deadline);
    if (!client) return std::move(client).error();
    return std::make_shared<SftpSession>(std::move(client).value());
}

std::variant<std::string, SftpSession::OpenFailure> SftpSession::open(const std::string& path,
                                                                      std::uint32_t flags,
                                                                      const std::stop_token& give_up) {
    if (!sendable(path)) return OpenFailure::refused;
    auto outcome =
        client_->request(packet::open, [&](RequestWriter& w) { w.str(path).u32(flags).attrs(std::nullopt); })
            .wait(give_up);
    if (!outcome) return OpenFailure::unanswered;
    auto* handle = std::get_if<HandleReply>(&*outcome);
    if (handle == nullptr) return OpenFailure::refused;
    return std::move(handle->handle);
}

bool SftpSession::status_request(std::uint8_t type, const std::string& path, const std::string* second,
                                 const std::stop_token& give_up) {
    const FairLock::Guard exchange(exchange_);
    return status_of(type, path, second, give_up);
}

bool SftpSession::status_of(std::uint8_t type, const std::string& path, const std::string* second,
                            const std::stop_token& give_up) {
    if (!sendable(path) || (second != nullptr && !sendable(*second))) return false;
    return is_ok(client_
                     ->request(type,
                               [&](RequestWriter& w) {
                                   w.str(path);
                                   if (second != nullptr) w.str(*second);
                               })
                     .wait(give_up));
}

bool SftpSession::close_handle(const std::string& handle, bool wait, const std::stop_token& give_up) {
    return close_ended(send_close(handle), wait, give_up);
}

Client::Pending SftpSession::send_close(const std::string& handle) {
    return client_->request(packet::close, [&](RequestWriter& w) { w.str(handle); });
}

bool SftpSession::close_ended(Client::Pending reply, bool wait, const std::stop_token& give_up) {
    return !wait || is_ok(reply.wait(give_up));
}

std::uint64_t SftpSession::listing_entry_bytes(std::string_view folder, std::string_view name) {
    const std::uint64_t path_bytes = (folder == "/" ? 1 : folder.size() + 1) + name.size();
    return sizeof(FileEntry) + name.size() + path_bytes;
}

// OPENDIR, READDIR until end of file, CLOSE; any failure is `failure`. A folder beyond the
// listing bounds fails too, as does one whose entries cannot be held, and what was read of it is
// let go before the CLOSE.
template <class Entry, class Make>
Result<std::vector<Entry>> SftpSession::read_directory(const std::string& path, const char* failure,
                                                       Make make) {
    if (!sendable(path)) return Error(failure);
    auto opened = client_->request(packet::opendir, [&](RequestWriter& w) { w.str(path); }).wait();
    auto* handle_reply = opened ? std::get_if<HandleReply>(&*opened) : nullptr;
    if (handle_reply == nullptr) return Error(failure);
    const std::string handle = std::move(handle_reply->handle);
    std::vector<Entry> entries;
    std::uint64_t counted = 0;
    std::uint64_t bytes = 0;
    for (;;) {
        auto batch = client_->request(packet::readdir, [&](RequestWriter& w) { w.str(handle); }).wait();
        if (is_eof(batch)) break;
        auto* names = batch ? std::get_if<NameReply>(&*batch) : nullptr;
        bool within = names != nullptr;
        if (within) {
            // A reply without names counts as one: a server that sends only those ends too.
            counted += std::max<std::size_t>(names->entries.size(), 1);
            for (const auto& entry : names->entries) bytes += listing_entry_bytes(path, entry.name);
            within = counted <= max_listing_entries && bytes <= max_listing_bytes;
        }
        if (within) {
            try {
                for (auto& entry : names->entries) {
                    if (auto made = make(std::move(entry))) entries.push_back(std::move(*made));
                }
            } catch (const std::bad_alloc&) {
                within = false;
            }
        }
        if (!within) {
            std::vector<Entry>().swap(entries);
            batch.reset();
            (void)close_handle(handle, true);
            return Error(failure);
        }
    }
    if (!close_handle(handle, true)) return Error(failure);
    return entries;
}

std::string SftpSession::get_home_directory() {
    const FairLock::Guard exchange(exchange_);
    auto outcome = client_->request(packet::realpath, [](RequestWriter& w) { w.str("."); }).wait();
    auto* names = outcome ? std::get_if<NameReply>(&*outcome) : nullptr;
    if (names == nullptr || names->entries.empty()) return "/";
    return std::move(names->entries.front().name);
}

Result<std::vector<FileEntry>> SftpSession::list_directory(const std::string& path) {
    // Each entry is made as its batch comes, so that no second list of them is ever held.
    const FairLock::Guard exchange(exchange_);
    return read_directory<FileEntry>(path, "Failed to read directory", [&](NameEntry&& entry) {
        std::optional<FileEntry> file;
        if (!usable_name(entry.name)) return file;
        file.emplace();
        file->path = entry_path(path == "/" ? "" : path, entry.name);
        file->is_directory = counts_as_directory(entry.attrs);
        file->size = entry.attrs.size.value_or(0);
        file->modified = entry.attrs.mtime.value_or(0);
        file->permissions = entry.attrs.permissions.value_or(0);
        file->name = std::move(entry.name);
        return file;
    });
}

Status SftpSession::delete_path(const std::string& path, bool is_directory) {
    if (is_directory) return delete_directory_recursive(path);
    if (!status_request(packet::remove, path)) return Error("Failed to remove file");
    return {};
}

// Depth first in the server's listing order: each directory is read whole before anything in it
// goes, and removed right after its last entry. The exchange lock is held per request only. The
// walk keeps its own stack of the directories on the way down, not the thread's: a server may claim
// a tree of any depth, and the path limit bounds how deep the walk goes, so the stack too.
Status SftpSession::delete_directory_recursive(const std::string& path) {
    struct Level {
        std::string path;
        std::vector<NameEntry> entries;
        std::size_t next = 0;
    };
    std::vector<Level> down;
    const auto enter = [&](std::string directory) -> Status {
        auto entries = [&] {
            const FairLock::Guard exchange(exchange_);
            return read_directory<NameEntry>(directory, "Failed to read directory for deletion",
                                             [](NameEntry&& entry) {
                                                 // Only a file's link count is read from its long name, and
                                                 // not from here: a walk held whole would keep them all.
                                                 std::string().swap(entry.long_name);
                                                 return std::optional(std::move(entry));
                                             });
        }();
        if (!entries) return std::move(entries).error();
        down.push_back({std::move(directory), std::move(entries).value()});
        return {};
    };
    if (const Status entered = enter(path); !entered) return entered;
    while (!down.empty()) {
        Level& level = down.back();
        if (level.next == level.entries.size()) {
            if (!status_request(packet::rmdir, level.path)) return Error("Failed to remove directory");
            down.pop_back();
            continue;
        }
        const NameEntry entry = std::move(level.entries[level.next++]);
        if (!usable_name(entry.name)) continue;
        std::string child = level.path + "/" + entry.name;
        if (counts_as_directory(entry.attrs)) {
            if (const Status entered = enter(std::move(child)); !entered) return entered;
        } else if (!status_request(packet::remove, child)) {
            return Error("Failed to remove file");
        }
    }
    return {};
}

Status SftpSession::create_directory(const std::string& path) {
    if (!sendable(path)) return Error("Failed to create directory");
    const FairLock::Guard exchange(exchange_);
    // Empty attributes: the server chooses the new directory's mode.
    const auto outcome =
        client_->request(packet::mkdir, [&](RequestWriter& w) { w.str(path).attrs(std::nullopt); }).wait();
    if (!is_ok(outcome)) return Error("Failed to create directory");
    return {};
}

void SftpSession::create_directories(std::vector<std::string> paths) {
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
    });
    for (const auto& path : paths) (void)create_directory(path);
}

Status SftpSession::rename(const std::string& old_path, const std::string& new_path) {
    if (!status_request(packet::rename, old_path, &new_path)) return Error("Failed to rename");
    return {};
}

Status SftpSession::set_permissions(const std::string& path, std::uint32_t mode) {
    if (!sendable(path)) return Error("Failed to set permissions");
    const FairLock::Guard exchange(exchange_);
    const auto outcome =
        client_->request(packet::setstat, [&](RequestWriter& w) { w.str(path).attrs(mode & 0xFFFFu); })
            .wait();
    if (!is_ok(outcome)) return Error("Failed to set permissions");
    return {};
}

Result<std::string> SftpSession::read_file(const std::string& path) {
    std::string content;
    {
        const FairLock::Guard exchange(exchange_);
        const auto opened = open(path, open_read);
        const auto* handle = std::get_if<std::string>(&opened);
        if (handle == nullptr) return Error("Failed to open remote file");
        // One request at a time; a file beyond the bound is refused rather than held in memory.
        const ReadRun run =
            read_stream(*client_, *handle, 1, [&](std::uint64_t offset, std::string_view data) {
                if (offset + data.size() > max_text_file_bytes) return false;
                if (content.size() < offset + data.size()) content.resize(offset + data.size());
                content.replace(offset, data.size(), data);
                return true;
            });
        if (run.end != ReadRun::End::eof) {
            (void)close_handle(*handle, false);
            return Error("Failed to read remote file");
        }
        content.resize(run.size);
        (void)close_handle(*handle, true);
    }
    if (!platform::is_valid_utf8(content)) return Error("Failed to convert file contents to UTF-8");
    return content;
}

std::variant<SftpSession::WriteTarget, SftpSession::OpenFailure> SftpSession::begin_write(
    const std::string& path, const std::stop_token& give_up) {
    if (!sendable(path)) return OpenFailure::refused;
    // Most uploads make new files: for them this one OPEN is all, as for the plain open.
    auto fresh = open(path, open_write_create_exclusive, give_up);
    if (auto* handle = std::get_if<std::string>(&fresh)) return WriteTarget{std::move(*handle), {}, true};
    if (std::get<OpenFailure>(fresh) == OpenFailure::unanswered) return OpenFailure::unanswered;
    if (auto beside = open_beside(path, give_up)) return std::move(*beside);
    auto in_place = open(path, open_write_create_truncate, give_up);
    if (auto* handle = std::get_if<std::string>(&in_place)) return WriteTarget{std::move(*handle), {}, false};
    return std::get<OpenFailure>(in_place);
}

// Only a file that a rename can replace with nothing lost: the new file is ours, so its owner and
// group must already be the old one's, and a second link would go on naming the old content.
std::optional<SftpSession::WriteTarget> SftpSession::open_beside(const std::string& path,
                                                                 const std::stop_token& give_up) {
    const auto stat = client_->request(packet::lstat, [&](RequestWriter& w) { w.str(path); }).wait(give_up);
    const auto* found = stat ? std::get_if<AttrsReply>(&*stat) : nullptr;
    if (found == nullptr || !found->attrs.permissions || !found->attrs.uid ||
        (*found->attrs.permissions & file_type_bits) != regular_file_type || link_count(path) != 1)
        return std::nullopt;
    const Attrs old = found->attrs;
    const std::string temporary = std::string(folder_part(path)) + platform::temporary_name();
    if (!sendable(temporary)) return std::nullopt;
    // Private until it has the old file's mode, which the server's umask does not cut then.
    auto opened = client_
                      ->request(packet::open,
                                [&](RequestWriter& w) {
                                    w.str(temporary).u32(open_write_create_exclusive).attrs(0600);
                                })
                      .wait(give_up);
    auto* handle_reply = opened ? std::get_if<HandleReply>(&*opened) : nullptr;
    if (handle_reply == nullptr) return std::nullopt;
    WriteTarget target{std::move(handle_reply->handle), temporary, false};
    auto own = client_->request(packet::fstat, [&](RequestWriter& w) { w.str(target.handle); });
    auto moded = client_->request(
        packet::fsetstat, [&](RequestWriter& w) { w.str(target.handle).attrs(*old.permissions & 07777); });
    const auto made = own.wait(give_up);
    const bool mode_kept = is_ok(moded.wait(give_up));
    const auto* mine = made ? std::get_if<AttrsReply>(&*made) : nullptr;
    if (mode_kept && mine != nullptr && mine->attrs.uid == old.uid && mine->attrs.gid == old.gid)
        return target;
    (void)close_handle(target.handle, true, give_up);
    (void)status_of(packet::remove, temporary, nullptr, give_up);
    return std::nullopt;
}

// SFTP version 3's attributes carry no link count; the folder's listing does, in its long names.
// Read up to the file's entry.
std::optional<std::uint64_t> SftpSession::link_count(const std::string& path) {
    const std::string_view folder = folder_part(path);
    const std::string name = path.substr(folder.size());
    const std::string listed = folder.empty() ? "." : std::string(folder);
    auto opened = client_->request(packet::opendir, [&](RequestWriter& w) { w.str(listed); }).wait();
    auto* handle_reply = opened ? std::get_if<HandleReply>(&*opened) : nullptr;
    if (handle_reply == nullptr) return std::nullopt;
    const std::string handle = std::move(handle_reply->handle);
    std::optional<std::uint64_t> links;
    for (std::uint64_t seen = 0; seen <= max_listing_entries;) {
        auto batch = client_->request(packet::readdir, [&](RequestWriter& w) { w.str(handle); }).wait();
        const auto* names = batch ? std::get_if<NameReply>(&*batch) : nullptr;
        if (names == nullptr || names->entries.empty()) break;
        seen += names->entries.size();
        const auto entry = std::find_if(names->entries.begin(), names->entries.end(),
                                        [&](const NameEntry& e) { return e.name == name; });
        if (entry != names->entries.end()) {
            links = links_of(entry->long_name);
            break;
        }
    }
    (void)close_handle(handle, false);
    return links;
}

bool SftpSession::finish_write(WriteTarget& target, const std::string& path) {
    if (target.temporary.empty()) return true;
    if (client_->offers(posix_rename, "1")) {
        return is_ok(
            client_
                ->request(packet::extended,
                          [&](RequestWriter& w) { w.str(posix_rename).str(target.temporary).str(path); })
                .wait());
    }
    // Version 3's RENAME takes no name that stands: the old file goes first, both asked at once.
    auto removed = client_->request(packet::remove, [&](RequestWriter& w) { w.str(path); });
    auto renamed =
        client_->request(packet::rename, [&](RequestWriter& w) { w.str(target.temporary).str(path); });
    const bool old_removed = is_ok(removed.wait());
    if (is_ok(renamed.wait())) return true;
    if (old_removed) target.temporary.clear();
    return false;
}

void SftpSession::drop_write(const WriteTarget& target, const std::string& path,
                             const std::stop_token& give_up) {
    if (!target.temporary.empty()) {
        (void)status_of(packet::remove, target.temporary, nullptr, give_up);
    } else if (target.created) {
        (void)status_of(packet::remove, path, nullptr, give_up);
    }
}

Result<std::uint64_t> SftpSession::write_file(const std::string& path, const std::string& content,
                                              const CancelSignal* cancel) {
    const std::stop_token give_up = cancel != nullptr ? cancel->token() : std::stop_token();
    const FairLock::Guard exchange(exchange_);
    auto opened = begin_write(path, give_up);
    auto* target = std::get_if<WriteTarget>(&opened);
    if (target == nullptr) return Error("Failed to create remote file");
    const WriteRun run = write_stream(
        *client_, target->handle, content.size(), 1,
        [&](std::uint64_t offset, std::span<char> into) {
            content.copy(into.data(), into.size(), offset);
            return true;
        },
        WriteHooks{.cancel = cancel, .taken = {}, .last_sent = {}});
    // The server may only find out at CLOSE that the bytes did not land.
    const bool written = run.end == WriteRun::End::done &&
                         (close_handle(target->handle, true) || content.empty()) &&
                         finish_write(*target, path);
    if (!written) {
        if (run.end != WriteRun::End::done) (void)close_handle(target->handle, false);
        drop_write(*target, path, give_up);
        return Error("Failed to write to remote file");
    }
    return static_cast<std::uint64_t>(content.size());
}

}  // namespace sftp
