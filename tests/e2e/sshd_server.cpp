// The sshd fixture of the C++ tests, for the end-to-end tests: starts it, prints one JSON line with
// where it listens, its test account and the client keys, and stops it when standard input closes.
// One definition of the server's configuration, keys and account serves both kinds of test.
// With --log-sftp its SFTP server logs each request (opens, and closes with the bytes written) to
// the file named by "sftpLog".

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/sshd_fixture.hpp"

int main(int argc, char** argv) {
    using testsupport::Sshd;
    std::string why;
    bool missing = false;
    Sshd* sshd = Sshd::get(&why, &missing);
    if (sshd == nullptr) {
        std::cerr << why << "\n";
        return missing ? 77 : 1;
    }
    const bool log_sftp = argc > 1 && std::string(argv[1]) == "--log-sftp";
    if (log_sftp) sshd->restart_with(true);
    nlohmann::ordered_json info = {
        {"host", "127.0.0.1"},
        {"port", sshd->port()},
        {"user", Sshd::user},
        {"password", Sshd::password},
        {"ed25519Key", sshd->ed25519_key()},
        {"keyPassphrase", Sshd::key_passphrase},
        {"rsaKey", sshd->rsa_pem_key()},
        {"hostKey", sshd->host_key()},
    };
    if (log_sftp) info["sftpLog"] = sshd->sftp_log_path().string();
    std::cout << info.dump() << std::endl;
    // Whoever started us holds our standard input: when it goes, so does the server.
    for (char c; std::cin.get(c);) {
    }
    sshd->stop();
    return 0;
}
