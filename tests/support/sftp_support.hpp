#pragma once

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sftp/sftp_session.hpp"
#include "support/harness.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace sftptest {

using bridge::Json;
using testsupport::Harness;
using testsupport::Sshd;

// A folder the test account owns, which the test reads and writes directly to see what the server
// did, outside our code.
class RemoteFolder {
public:
    RemoteFolder() {
        const passwd* account = ::getpwnam(Sshd::user);
        if (account == nullptr || ::chown(dir_.path().c_str(), account->pw_uid, account->pw_gid) != 0) {
            ADD_FAILURE() << "cannot hand the folder to " << Sshd::user;
        }
        ::chmod(dir_.path().c_str(), 0755);
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return (dir_.path() / name).string(); }

private:
    testsupport::TempDir dir_;
};

// The names in a folder, sorted: what a test compares to see that nothing was left or lost.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives a file (a link itself, not what it names) that the test made to the test account, group
// and all, as if the account had made it.
inline void hand_to_account(const std::filesystem::path& path) {
    const passwd* account = ::getpwnam(Sshd::user);
    ASSERT_NE(account, nullptr);
    ASSERT_EQ(::lchown(path.c_str(), account->pw_uid, account->pw_gid), 0) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file of `size` zero bytes that takes no room on disk.
inline void sparse_file(const std::filesystem::path& path, std::uint64_t size) {
    write_file(path, "");
    std::filesystem::resize_file(path, size);
}

// An SFTP session of the test account's, without the command layer.
inline base::Result<std::shared_ptr<sftp::SftpSession>> connect_session(const Sshd& sshd) {
    return sftp::SftpSession::connect("127.0.0.1", sshd.port(), Sshd::user,
                                      {ssh::SshAuth::Password{ssh::SecretText(Sshd::password)}});
}

// Bytes no text compares: tests check them with == so that a failure does not print them.
inline std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned x = seed;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return bytes;
}

// Saves a password session for the test account on 127.0.0.1:`port` as the logged-in user; its id.
inline std::int64_t save_session_at(Harness& h, std::uint16_t port,
                                    Json auth = {{"authType", "password"}, {"password", Sshd::password}}) {
    Json args = {{"name", "sftp fixture"},
                 {"sessionType", "ssh"},
                 {"host", "127.0.0.1"},
                 {"port", port},
                 {"username", Sshd::user}};
    for (auto& [k, v] : auth.items()) args[k] = v;
    return h.ok("save_session", args).get<std::int64_t>();
}

// The same for the fixture itself.
inline std::int64_t save_session(Harness& h, const Sshd& sshd,
                                 Json auth = {{"authType", "password"}, {"password", Sshd::password}}) {
    return save_session_at(h, sshd.port(), std::move(auth));
}

// Logs in a new user, saves a session and opens SFTP on it; the SFTP id.
inline std::uint64_t open_sftp(Harness& h, const Sshd& sshd) {
    h.login_new_user();
    const auto answer = h.call("start_sftp_session", {{"sessionId", save_session(h, sshd)}});
    EXPECT_TRUE(answer.ok) << answer.failure;
    return answer.ok ? answer.value.get<std::uint64_t>() : 0;
}

}  // namespace sftptest
