#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "sftp/sftp_client.hpp"
#include "ssh/ssh_config.hpp"

namespace sftp {

// How a new session logs in: the terminal's own two ways, password or key.
using AuthType = ssh::SshAuth;

// The cancel flag of one running file upload. Setting it also wakes the upload where it waits
// for the server.
class CancelSignal {
public:
    void cancel() { source_.request_stop(); }
    bool cancelled() const { return source_.stop_requested(); }
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
};

// The longest remote path sent to a server: PATH_MAX of OpenSSH's server and of the systems it
// runs on, where a longer path names nothing. It also keeps every request we build (a RENAME
// holds two paths) far below the 256 KiB that OpenSSH's server takes in one message.
inline constexpr std::size_t max_remote_path_bytes = 4096;

// One entry of a remote directory as the page gets it.
struct FileEntry {
    std::string name;
    std::string path;
    bool is_directory = false;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    std::uint32_t permissions = 0;
};

// A lock that may be held across waits for the server and is handed out in the order asked.
class FairLock {
public:
    class Guard {
    public:
        explicit Guard(FairLock& lock) : lock_(&lock) { lock_->acquire(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { lock_->release(); }

    private:
        FairLock* lock_;
    };

private:
    void acquire();
    void release();

    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// Told the bytes written so far and the file's size after each chunk the server has taken.
using ByteProgress = std::function<void(std::uint64_t uploaded, std::uint64_t total)>;
// Told the path below the top folder of each file a folder upload has finished.
using FileProgress = std::function<void(const std::string& relative_path)>;

// One open SFTP session on an SSH connection of its own. Commands hold it by shared reference; the
// exchange lock keeps one exchange at a time, except for the writes of uploads, which go through
// their open remote file beside everything else.
class SftpSession {
public:
    // Connects, decides the host key, logs in and opens the SFTP channel, all within `time_limit`.
    // Fails with the failing step's text: "Failed to connect to SSH server", "Password
    // authentication failed", "Failed to parse private key", "Public key authentication failed" or
    // "Failed to create SFTP client"; a step that ran out of time is named in the cause.
    static base::Result<std::shared_ptr<SftpSession>> connect(
        std::string host, std::uint16_t port, std::string username, AuthType auth,
        std::chrono::milliseconds time_limit = ssh::start_time_limit);

    // The server's real path of ".", or "/" when it will not say.
    std::string get_home_directory();
    base::Result<std::vector<FileEntry>> list_directory(const std::string& path);

    base::Status delete_path(const std::string& path, bool is_directory);
    base::Status delete_directory_recursive(const std::string& path);
    base::Status create_directory(const std::string& path);
    // Parents first (by the number of "/"), every failure ignored.
    void create_directories(std::vector<std::string> paths);
    base::Status rename(const std::string& old_path, const std::string& new_path);
    base::Status set_permissions(const std::string& path, std::uint32_t mode);

    base::Result<std::string> read_file(const std::string& path);
    // Writes and uploads replace a remote file whole (see begin_write); `cancel`, when given, is
    // read before each chunk is sent.
    base::Result<std::uint64_t> write_file(const std::string& path, const std::string& content,
                                           const CancelSignal* cancel = nullptr);

    // Streams a local file up.
    base::Result<std::uint64_t> upload_file(const std::string& local_path, const std::string& remote_path,
                                            const ByteProgress& progress, const CancelSignal& cancel);
    // Streams a remote file into a temporary file beside `local_path`, renamed into place at the end.
    base::Result<std::uint64_t> download_file(const std::string& remote_path, const std::string& local_path);
    base::Status upload_folder_with_progress(const std::string& local_folder,
                                             const std::string& remote_folder, const FileProgress& progress,
                                             const CancelSignal* cancel = nullptr);

    // The largest remote file read_file reads into memory.
    static constexpr std::uint64_t max_text_file_bytes = 16 * 1024 * 1024;
    // The largest listing taken, by its entries and by its bytes: ten times the entries of the
    // largest folders users keep (100,000), and what 100,000 entries with names of the longest
    // kind (255 bytes) cost in a folder whose path has 700 bytes. An entry costs its record, its
    // name and its path, which repeats the folder's: a long folder path counts in every entry. A
    // folder beyond either bound fails its listing.
    static constexpr std::uint64_t max_listing_entries = 1'000'000;
    static constexpr std::uint64_t max_listing_bytes = 128 * 1024 * 1024;
    // What one entry of `folder` costs its listing.
    static std::uint64_t listing_entry_bytes(std::string_view folder, std::string_view name);

    // The session's place has been emptied: every wait on the session ends at once with its
    // command's failure, whatever the server still sends, and later requests fail at once.
    void close() { client_->close(); }

    explicit SftpSession(std::unique_ptr<Client> client) : client_(std::move(client)) {}

private:
    // Why an OPEN gave no handle: the server refused it (or the path was not sendable), or no answer
    // came, the server silent or the wait given up.
    enum class OpenFailure { refused, unanswered };

    // The entries of `path` under the listing bounds, each made by `make` from what the server
    // sent as it comes, or left out where `make` answers none.
    template <class Entry, class Make>
    base::Result<std::vector<Entry>> read_directory(const std::string& path, const char* failure, Make make);
    // The remote file's handle, or why there is none.
    std::variant<std::string, OpenFailure> open(const std::string& path, std::uint32_t flags,
                                                const std::stop_token& give_up = {});
    bool status_request(std::uint8_t type, const std::string& path, const std::string* second = nullptr,
                        const std::stop_token& give_up = {});
    // The same with the exchange lock already held.
    bool status_of(std::uint8_t type, const std::string& path, const std::string* second = nullptr,
                   const std::stop_token& give_up = {});
    bool close_handle(const std::string& handle, bool wait, const std::stop_token& give_up = {});
    // The two halves of close_handle, for a CLOSE sent ahead of replies still due.
    Client::Pending send_close(const std::string& handle);
    static bool close_ended(Client::Pending reply, bool wait, const std::stop_token& give_up = {});
    // Where the bytes of a whole-file write go.
    struct WriteTarget {
        std::string handle;
        // The file beside the target that takes the bytes until finish_write puts it in place;
        // empty when the target itself is written.
        std::string temporary;
        bool created = false;  // nothing stood at the target before: this write made it
    };
    // A target that does not exist yet is created and written where it goes, at no extra cost.
    // Over an existing regular file of the login's own with one link, the bytes go to a new file
    // beside it that has its mode. Anything else (a link, another's file, one with hard links, a
    // folder that takes no new file) is written in place. The exchange lock is held by the caller
    // through each of the three.
    std::variant<WriteTarget, OpenFailure> begin_write(const std::string& path,
                                                       const std::stop_token& give_up);
    std::optional<WriteTarget> open_beside(const std::string& path, const std::stop_token& give_up);
    std::optional<std::uint64_t> link_count(const std::string& path);
    // Puts the temporary in place, over the target; true at once for a target written in place.
    // Where the old file was removed but the rename failed, the temporary holds the only copy:
    // it is let go of, so that drop_write keeps it.
    bool finish_write(WriteTarget& target, const std::string& path);
    // After a failure or a cancel: removes what this write made, never a file that stood before it.
    void drop_write(const WriteTarget& target, const std::string& path, const std::stop_token& give_up);
    base::Result<std::uint64_t> upload_one(int local_fd, std::uint64_t size, const std::string& remote_path,
                                           const ByteProgress& progress, const CancelSignal* cancel);

    FairLock exchange_;
    std::unique_ptr<Client> client_;
};

// Regular files (not folders, not links) in a local tree, links not followed.
base::Result<std::uint64_t> count_files(const std::string& local_folder);

}  // namespace sftp
