/*
 * Makes the given Sshd run a fake SFTP server for as long as a FakeSftpServer lives, and reads
 * back the requests that server logged. The constructor restarts sshd with a ForceCommand and the
 * destructor restarts it without one, so the Sshd must outlive this object.
 */
#include "support/fake_sftp.hpp"

#include <sys/stat.h>

#include <fstream>

namespace testsupport {

FakeSftpServer::FakeSftpServer(Sshd& sshd, const std::string& behaviour) : sshd_(sshd) {
    // The server runs as the test account, which writes its log here.
    ::chmod(dir_.path().c_str(), 0777);
    const auto log = dir_.path() / "requests.log";
    std::ofstream{log};
    ::chmod(log.c_str(), 0666);
    sshd_.restart_with(false, std::string("ForceCommand ") + TAVRO_FAKE_SFTP_SERVER + " " + behaviour + " " +
                                  log.string() + "\n");
}

FakeSftpServer::~FakeSftpServer() {
    sshd_.restart_with(false);
}

std::vector<std::string> FakeSftpServer::requests() const {
    std::ifstream in(dir_.path() / "requests.log", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testsupport
