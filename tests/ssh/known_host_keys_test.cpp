/*
 * Checks how server host keys are recorded and compared, from single lines, through KnownHostKeys
 * working on a file, up to real connections to an sshd. The first key seen for a host text and
 * port is appended to the file; later the same key matches and another one is refused. A record
 * that cannot be read or written leads to an error, and the connection is refused. The connection
 * tests set up a TempDataHome before connecting, because the record is taken from its data folder,
 * and compare counts from the sshd log to see whether a password was sent.
 */
#include "ssh/known_host_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <latch>
#include <sstream>

#include "ssh/ssh_connection.hpp"
#include "ssh_support.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using ssh::HostKey;
using ssh::KnownHostKeys;
using testing::HasSubstr;
using testing::Not;

// Public keys made by ssh-keygen.
const HostKey key_a{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIDmpptJjLrnbkWEL6rD9OlXW2xdBkj/Xu5MRe+oYX1Bq"};
// Same type as key_a with other bytes, so a refusal between the two rests on the key itself and
// not on its type.
const HostKey key_b{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIA1Xn9iSZt1ZVDe2KMyIP8iICBpeGTpTuXz5yxHlkuv4"};
const HostKey key_rsa{
    "ssh-rsa",
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDGs9B84HZmJZDISTcqaUbEIdFN3qryaeiyGm0hne/NW+vQl86tQwZF4f9qX4X2jArWq"
    "bQaZKxFwdR9ON2KgP8ExnKPnzmMPKgc61p/ai4uSODIWxcqX51r1YGaI/wzR3E+bIIRUg400NYv+xr4vV/n+4Tw5rGH0pd11VjN"
    "5pNCxw=="};

// Gives the exact bytes, so that tests can compare line feeds too. A missing file reads as an
// empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A text without the needle gives 0. Callers compare counts from before and after a step, since
// the server's log keeps growing.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is in the file when the function returns. Folders are not created.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A check that is expected to decide.
KnownHostKeys::Decision decided(KnownHostKeys& keys, const std::string& host, std::uint16_t port,
                                const HostKey& key) {
    // A failed check is reported through EXPECT, because ASSERT cannot be used in a function that
    // returns a value. The fallback of refused avoids reading a decision that is not there; the
    // test has failed by then, even if its caller expected a refusal.
    const auto decision = keys.check(host, port, key);
    EXPECT_TRUE(decision.ok()) << decision.error().chain_text();
    return decision.ok() ? *decision : KnownHostKeys::Decision::refused;
}

TEST(KnownHostLine, ReadsOnlyWellFormedLines) {
    struct Case {
        std::string line;
        bool ok;
        std::string host;
        std::uint16_t port;
    };
    const std::string b64 = key_a.base64;
    // The cases come in pairs around a limit: port 65535 is read and 65536 is not, %20 is decoded
    // while the cut-off %2 and the non-hex %zz spoil the line. A bare comma within the brackets is
    // refused, as the encoded form is %2C. Leading blanks, a tab between fields, a trailing
    // carriage return and a comment after the key are accepted.
    const Case cases[] = {
        // OpenSSH's own form for a host on a port other than 22
        {"[127.0.0.1]:2222 ssh-ed25519 " + b64, true, "127.0.0.1", 2222},
        {"[example.com]:22 ssh-ed25519 " + b64 + " a comment", true, "example.com", 22},
        {"  [::1]:65535\tssh-ed25519 " + b64 + "\r", true, "::1", 65535},
        {"[two%20words%23%2C%5B%5D%25]:22 ssh-ed25519 " + b64, true, "two words#,[]%", 22},
        {"[]:22 ssh-ed25519 " + b64, true, "", 22},
        {"", false, "", 0},
        {"# [example.com]:22 ssh-ed25519 " + b64, false, "", 0},
        {"example.com ssh-ed25519 " + b64, false, "", 0},  // OpenSSH's bare form is not ours
        {"|1|c2FsdA==|aGFzaA== ssh-ed25519 " + b64, false, "", 0},
        {"[example.com]:22 ssh-ed25519", false, "", 0},
        {"[example.com]:65536 ssh-ed25519 " + b64, false, "", 0},
        {"[example.com]:+22 ssh-ed25519 " + b64, false, "", 0},
        {"[example.com]: ssh-ed25519 " + b64, false, "", 0},
        {"[example.com]22 ssh-ed25519 " + b64, false, "", 0},
        {"[a,b]:22 ssh-ed25519 " + b64, false, "", 0},
        {"[a%2]:22 ssh-ed25519 " + b64, false, "", 0},
        {"[a%zz]:22 ssh-ed25519 " + b64, false, "", 0},
        {"[example.com]:22 ssh-ed25519 not*base64", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = ssh::parse_known_host_line(c.line);
        // An ASSERT, since the lines below read through parsed and need it to hold a value.
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->key.type, "ssh-ed25519");
        EXPECT_EQ(parsed->key.base64, b64);
    }
}

TEST(KnownHostLine, HostTextsAreEncodedSoNoneCanForgeALine) {
    struct Case {
        std::string host;
        std::string encoded;
    };
    // An encoded byte becomes % and two upper-case hex digits: a space (0x20) turns into %20 and
    // DEL (0x7F) into %7F. The percent sign is encoded as well, or a host text that contains "%20"
    // would come back with a space.
    const Case cases[] = {
        {"example.com", "example.com"},
        {"192.168.1.10", "192.168.1.10"},
        {"::1", "::1"},
        {"h\xC3\xA9te", "h\xC3\xA9te"},  // UTF-8 stays as it is
        {"two words", "two%20words"},
        {"tab\tand\nnewline\x7F", "tab%09and%0Anewline%7F"},
        {"#,[]%", "%23%2C%5B%5D%25"},
        {"evil]:22 ssh-ed25519 AAAA\n[victim", "evil%5D:22%20ssh-ed25519%20AAAA%0A%5Bvictim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(ssh::encode_known_host(c.host), c.encoded);
        EXPECT_EQ(ssh::decode_known_host(c.encoded), c.host);
        // The whole way round: the host is formatted into a line and parsed back. In the last case
        // a raw line feed would end the entry early and let the rest of the host text pass for an
        // entry of its own.
        const std::string line = ssh::format_known_host_line({c.host, 2222, key_a});
        EXPECT_THAT(line, Not(HasSubstr("\n")));
        const auto back = ssh::parse_known_host_line(line);
        ASSERT_TRUE(back.has_value()) << line;
        EXPECT_EQ(back->host, c.host);
        EXPECT_EQ(back->port, 2222);
    }
}

TEST(KnownHostKeys, FirstKeyIsRecordedAndOthersRefusedAcrossRestarts) {
    testsupport::TempDir dir;
    // Nothing in the test creates the Tavro folder, so recording the first key has to.
    const auto file = dir.path() / "Tavro" / "known_hosts";
    {
        // The block ends this object's life, so that the one made further down knows just what the
        // file holds.
        KnownHostKeys keys(file);
        EXPECT_EQ(decided(keys, "example.com", 22, key_a), KnownHostKeys::Decision::recorded);
        EXPECT_EQ(decided(keys, "example.com", 22, key_a), KnownHostKeys::Decision::matched);
        EXPECT_EQ(decided(keys, "example.com", 22, key_b), KnownHostKeys::Decision::refused);
        // Another port or another host text is another entry.
        EXPECT_EQ(decided(keys, "example.com", 2222, key_b), KnownHostKeys::Decision::recorded);
        // Upper and lower case count as different host texts, so this is a first key and not a
        // refusal.
        EXPECT_EQ(decided(keys, "EXAMPLE.com", 22, key_rsa), KnownHostKeys::Decision::recorded);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what remains says that the owner alone may read and write
    // the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Entries stand in the order they were recorded. The matched and the refused check have added
    // no line.
    EXPECT_EQ(read_file(file), "[example.com]:22 ssh-ed25519 " + key_a.base64 + "\n" +
                                   "[example.com]:2222 ssh-ed25519 " + key_b.base64 + "\n" +
                                   "[EXAMPLE.com]:22 ssh-rsa " + key_rsa.base64 + "\n");

    KnownHostKeys restarted(file);
    // The other key is asked about first: had the file not been read, it would be taken for a
    // first key and recorded.
    EXPECT_EQ(decided(restarted, "example.com", 22, key_b), KnownHostKeys::Decision::refused);
    EXPECT_EQ(decided(restarted, "example.com", 22, key_a), KnownHostKeys::Decision::matched);
    EXPECT_EQ(decided(restarted, "example.com", 2222, key_b), KnownHostKeys::Decision::matched);
    EXPECT_EQ(decided(restarted, "EXAMPLE.com", 22, key_rsa), KnownHostKeys::Decision::matched);
}

TEST(KnownHostKeys, MalformedLinesAreSkippedAndKept) {
    testsupport::TempDir dir;
    const auto file = dir.path() / "known_hosts";
    // The lines for example.com, broken.example and bad%zz are no valid entries: one lacks the
    // brackets and port, one has a bad key, one has a bad escape. The two for good.example are
    // valid but disagree.
    const std::string existing =
        "# my notes\n"
        "\n"
        "example.com ssh-ed25519 " +
        key_b.base64 +
        "\n"
        "[broken.example]:22 ssh-ed25519 AAAAnotakey\n"
        "[bad%zz]:22 ssh-ed25519 " +
        key_b.base64 +
        "\n"
        "[good.example]:22 ssh-ed25519 " +
        key_a.base64 +
        "\n"
        "[good.example]:22 ssh-ed25519 " +
        key_b.base64;  // no final line feed
    write_file(file, existing);
    KnownHostKeys keys(file);
    EXPECT_EQ(decided(keys, "good.example", 22, key_a),
              KnownHostKeys::Decision::matched);  // the first line wins
    // A later line for the same host and port does not add a second accepted key.
    EXPECT_EQ(decided(keys, "good.example", 22, key_b), KnownHostKeys::Decision::refused);
    // The bare line for example.com is skipped, so key_a is a first key here even though that line
    // names key_b.
    EXPECT_EQ(decided(keys, "example.com", 22, key_a), KnownHostKeys::Decision::recorded);
    EXPECT_EQ(decided(keys, "broken.example", 22, key_a), KnownHostKeys::Decision::recorded);
    // The old text stays byte for byte. As it has no final line feed, one is written before the
    // new entry, which would otherwise run on from the last key.
    EXPECT_EQ(read_file(file), existing + "\n[example.com]:22 ssh-ed25519 " + key_a.base64 +
                                   "\n[broken.example]:22 ssh-ed25519 " + key_a.base64 + "\n");
}

// Where the record cannot be read, every key would pass for a first one; where a first key cannot be
// written, the next start would take another key for the first. Both refuse, naming the file and
// the system's reason, and keep nothing: once the file is put right, the next check reads it, or
// records the key.
struct UnusableRecord {
    const char* name;
    void (*make)(const std::filesystem::path& file);
    // Picks the wording of the expected error and also how the test puts the file right
    // afterwards.
    bool reading;         // else recording
    const char* failure;  // after the file's path
};

// Each make leaves the path in a state that stops one step. The lambdas capture nothing, which
// lets them convert to the plain function pointer in the struct.
const UnusableRecord unusable_records[] = {
    {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directories(file); }, true,
     ": Is a directory (os error 21)"},
    // Also as root, who reads files whatever their mode: the link leads into a folder that is not there.
    {"a link to nowhere",
     [](const std::filesystem::path& file) {
         // Opening the dangling link for reading reports a missing file, just as on a first start,
         // so reading passes. Writing then fails because the folder the link leads to does not
         // exist.
         std::filesystem::create_directories(file.parent_path());
         std::filesystem::create_symlink(file.parent_path() / "gone" / "known_hosts", file);
     },
     false, ": No such file or directory (os error 2)"},
    {"unreadable",
     [](const std::filesystem::path& file) {
         // The file holds key_a while the test offers key_b, so treating an unreadable record as
         // an empty one would show up as a wrong decision.
         std::filesystem::create_directories(file.parent_path());
         write_file(file, "[example.com]:22 ssh-ed25519 " + key_a.base64 + "\n");
         ::chmod(file.c_str(), 0);
     },
     true, ": Permission denied (os error 13)"},
};

// For the folder case this gives "cannot read ", the path and ": Is a directory (os error 21)".
std::string expected_failure(const UnusableRecord& c, const std::filesystem::path& file) {
    return (c.reading ? "cannot read " : "cannot record the host key in ") + file.string() + c.failure;
}

TEST(KnownHostKeys, UnusableRecordRefusesEveryKey) {
    for (const auto& c : unusable_records) {
        SCOPED_TRACE(c.name);
        // The name is a plain char pointer, so it is wrapped in a string_view to compare the text
        // and not the address.
        if (std::string_view(c.name) == "unreadable" && ::geteuid() == 0) continue;  // root reads it
        testsupport::TempDir dir;
        const auto file = dir.path() / "Tavro" / "known_hosts";
        c.make(file);
        KnownHostKeys keys(file);
        // The second attempt uses the same object: had the first one kept key_b in memory, it
        // would now match instead of failing.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto decision = keys.check("example.com", 22, key_b);
            ASSERT_FALSE(decision.ok());
            EXPECT_EQ(decision.error().chain_text(), expected_failure(c, file));
        }
        // Removes the folder, the unreadable file or the link itself, whose target is not
        // followed. The keys object lives on, so the checks below show that it looks at the file
        // again.
        std::filesystem::remove_all(file);
        const std::string line_a = "[example.com]:22 ssh-ed25519 " + key_a.base64 + "\n";
        // In the reading cases the repaired file already holds key_a, which then matches; in the
        // recording case there is no file and key_a is recorded. Both ways end with the same
        // single line.
        if (c.reading) write_file(file, line_a);
        EXPECT_EQ(decided(keys, "example.com", 22, key_a),
                  c.reading ? KnownHostKeys::Decision::matched : KnownHostKeys::Decision::recorded);
        EXPECT_EQ(decided(keys, "example.com", 22, key_b), KnownHostKeys::Decision::refused);
        EXPECT_EQ(read_file(file), line_a);
    }
}

// The same through a connection: refused before any secret leaves.
TEST(HostKeyCheck, UnusableRecordRefusesTheConnection) {
    TAVRO_REQUIRE_SSHD(sshd);
    for (const auto& c : unusable_records) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "unreadable" && ::geteuid() == 0) continue;
        testsupport::TempDataHome home;
        const auto file = home.data_dir() / "known_hosts";
        c.make(file);
        // "password for" is part of sshd's lines for accepted and for failed passwords alike, so
        // even a password the server turned down would raise the count.
        const auto passwords_before = count_of(sshd->log(), "password for");
        auto refused = ssh::SshConnection::connect(sshtest::password_config(*sshd));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(),
                  "Failed to connect to SSH server\n\nCaused by:\n    " + expected_failure(c, file));
        EXPECT_EQ(count_of(sshd->log(), "password for"), passwords_before)
            << "the password reached the server";
    }
}

TEST(HostKeyCheck, ChangedServerKeyIsRefusedBeforeAnySecretIsSent) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    const auto file = home.data_dir() / "known_hosts";
    const std::string port = std::to_string(sshd->port());
    {
        // The block destroys the first connection before the server is restarted. By then its key
        // has been recorded.
        auto first = ssh::SshConnection::connect(sshtest::password_config(*sshd));
        ASSERT_TRUE(first.ok()) << first.error().message();
    }
    // The recorded line is the key ssh-keygen made for the server.
    const std::string first_key = sshd->host_key();
    EXPECT_EQ(read_file(file), "[127.0.0.1]:" + port + " " + first_key + "\n");

    sshd->restart_with_new_host_keys();
    // With an unchanged key a match would be correct, and the refusal below would test nothing.
    ASSERT_NE(sshd->host_key(), first_key);
    const auto passwords_before = count_of(sshd->log(), "password for");
    // Makes sure that the log shows password logins at all; otherwise equal counts would prove
    // nothing.
    ASSERT_GT(passwords_before, 0u) << "sshd does not log password logins: " << sshd->log();
    auto refused = ssh::SshConnection::connect(sshtest::password_config(*sshd));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "Failed to connect to SSH server\n\nCaused by:\n    host key for 127.0.0.1:" + port +
                  " does not match the recorded key");
    EXPECT_EQ(count_of(sshd->log(), "password for"), passwords_before) << "the password reached the server";

    // The same server under another host text is another entry.
    auto other_name = ssh::SshConnection::connect(
        sshtest::password_config(*sshd, testsupport::Sshd::password, "localhost"));
    EXPECT_TRUE(other_name.ok()) << other_name.error().message();
    EXPECT_EQ(read_file(file), "[127.0.0.1]:" + port + " " + first_key + "\n" + "[localhost]:" + port + " " +
                                   sshd->host_key() + "\n");
}

// Two first connections at once: one records, the other compares against that record.
TEST(HostKeyCheck, SimultaneousFirstConnectionsRecordOneKey) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    auto connect = [&] { return ssh::SshConnection::connect(sshtest::password_config(*sshd)); };
    // launch::async gives each connection a thread of its own; with the default policy they might
    // run one after the other.
    auto first = std::async(std::launch::async, connect);
    auto second = std::async(std::launch::async, connect);
    auto a = first.get();
    auto b = second.get();
    EXPECT_TRUE(a.ok()) << a.error().message();
    EXPECT_TRUE(b.ok()) << b.error().message();
    // One line in the file means that the connection that came second did not append the same key
    // again.
    EXPECT_EQ(read_file(home.data_dir() / "known_hosts"),
              "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + sshd->host_key() + "\n");

    // Real handshakes seldom meet in the decision itself; these do, all let go at one moment, each
    // with a key of its own for a host and port not seen before. One is recorded; every other is
    // compared with it.
    constexpr int racers = 16;
    // Dealt out by i % 3, key_a goes to 6 of the 16 threads and the other two to 5 each. If key_a
    // is recorded first, 5 threads match it and 10 are refused.
    const HostKey keys[] = {key_a, key_b, key_rsa};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new folder for each round, so that the host is unknown again.
        testsupport::TempDir dir;
        KnownHostKeys record(dir.path() / "known_hosts");
        std::latch start(racers);
        std::vector<std::future<KnownHostKeys::Decision>> decisions;
        for (int i = 0; i < racers; ++i) {
            // The index is captured by value because the loop goes on changing it. The tasks need
            // real threads: each waits at the latch until all 16 have arrived, so tasks run one by
            // one would never get past it.
            decisions.push_back(std::async(std::launch::async, [&, i] {
                start.arrive_and_wait();
                return decided(record, "race.example", 2222, keys[i % 3]);
            }));
        }
        int recorded = 0;
        // get() waits for its task, so all threads are done before the file is read and before the
        // latch and the record go out of scope.
        for (auto& d : decisions) recorded += d.get() == KnownHostKeys::Decision::recorded ? 1 : 0;
        EXPECT_EQ(recorded, 1);
        // The space after the port ends the number, so the needle fits entries for this host and
        // port and no longer port number.
        EXPECT_EQ(count_of(read_file(dir.path() / "known_hosts"), "[race.example]:2222 "), 1u);
    }
}

// What a later start of the program finds on disk decides: a recorded key other than the server's.
TEST(HostKeyCheck, RecordOnDiskRefusesAnotherKey) {
    TAVRO_REQUIRE_SSHD(sshd);
    testsupport::TempDataHome home;
    // No connection has been made yet that could have created the folder, and write_file does not
    // create it.
    std::filesystem::create_directories(home.data_dir());
    const std::string port = std::to_string(sshd->port());
    // The line must be well formed: a malformed one would be skipped, and the server's key would
    // be recorded as a first one.
    write_file(home.data_dir() / "known_hosts",
               "[127.0.0.1]:" + port + " ssh-ed25519 " + key_a.base64 + "\n");
    auto refused = ssh::SshConnection::connect(sshtest::password_config(*sshd));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "Failed to connect to SSH server\n\nCaused by:\n    host key for 127.0.0.1:" + port +
                  " does not match the recorded key");
}

}  // namespace
