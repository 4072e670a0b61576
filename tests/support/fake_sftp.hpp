#pragma once

#include <string>
#include <vector>

#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

// For as long as this lives, every session of the fixture's test account gets the tests' own lying
// SFTP server (tests/support/fake_sftp_server.cpp) with `behaviour`, as its forced command; the
// fixture's server is restarted as it was at the end.
class FakeSftpServer {
public:
    FakeSftpServer(Sshd& sshd, const std::string& behaviour);
    FakeSftpServer(const FakeSftpServer&) = delete;
    FakeSftpServer& operator=(const FakeSftpServer&) = delete;
    ~FakeSftpServer();

    // The requests it has read, in order, each as "name path" (a NUL as "\0").
    std::vector<std::string> requests() const;

private:
    Sshd& sshd_;
    TempDir dir_;
};

}  // namespace testsupport
