// Measures the program side by side with OpenSSH's own tools and a bare pseudo-terminal, against
// the tests' sshd fixture: SFTP transfers on loopback and through a delaying relay, terminal
// output, and connecting. Each figure and its reference run in turns, several times.
//
//   tavro_bench [sftp] [terminal] [listing] [connect] [uploads]      (all when none is named)
//   TAVRO_BENCH_RUNS=5 tavro_bench               (runs per figure, default 3)

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "proc_tree.hpp"
#include "process.hpp"
#include "relay.hpp"
#include "sftp/sftp_session.hpp"
#include "ssh/session_link.hpp"
#include "ssh/ssh_session.hpp"
#include "stats.hpp"
#include "support/harness.hpp"
#include "support/process_tree.hpp"
#include "support/sftp_support.hpp"
#include "support/sshd_fixture.hpp"
#include "terminal.hpp"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Harness;
using testsupport::Sshd;

// An unsigned 64-bit constant, so sizes such as 256 * mib are worked out in 64 bits. It is also
// the length of the block that make_text_file writes over and over.
constexpr std::uint64_t mib = 1024 * 1024;
constexpr auto page_rhythm = std::chrono::milliseconds(50);
// Half of the round trip that bench_sftp labels "20 ms RTT": 10 ms out and 10 ms back.
constexpr auto relay_one_way = std::chrono::milliseconds(10);

// The steady clock does not jump when the system time is set, so a long run cannot come out
// negative or stretched.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Turns a refused command into an exception that carries the command's name and its failure text.
// It travels up to main and ends the whole run, so callers use the returned value without checking
// it, and no figure is taken from a failed call.
bridge::Json must(Harness& h, const char* name, bridge::Json args = bridge::Json::object()) {
    const auto answer = h.call(name, std::move(args), std::chrono::minutes(10));
    if (!answer.ok) throw std::runtime_error(std::string(name) + " failed: " + answer.failure);
    return answer.value;
}

// Text lines, so a terminal shows them as they are.
void make_text_file(const std::filesystem::path& path, std::uint64_t size) {
    // One block of 1 MiB is built in memory and then written repeatedly, so making a large file
    // costs little more than the disk writes. Files grow by whole blocks: a size that is not a
    // multiple of 1 MiB is rounded up, and 0 gives an empty file. Callers that compare file sizes
    // must therefore ask for whole MiB.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block;
    for (int line = 0; block.size() < mib; ++line) {
        std::string text = std::to_string(line) + " the quick brown fox jumps over the lazy dog 0123456789";
        text.resize(79, '.');
        block += text + "\n";
    }
    // Lines are 80 bytes with their newline, and 1 MiB is not a multiple of 80. The loop stops
    // after 13,108 lines, 64 bytes too long, and the cut leaves a last line of 16 bytes. Its final
    // byte is made a newline again, so that each repeat of the block starts on a fresh line.
    block.resize(mib);
    block.back() = '\n';
    for (std::uint64_t done = 0; done < size; done += mib)
        out.write(block.data(), static_cast<std::streamsize>(mib));
    // Stream errors stick, so this one test after the loop also catches a file that could not be
    // opened.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Filled in stages by run_bench: the server first, then the key file, and the key exchange and
// cipher only after the program has connected once. openssh_options reads all of them, so no
// OpenSSH client can be started before the last stage. The sshd pointer is borrowed and is not
// deleted here.
struct Server {
    Sshd* sshd = nullptr;
    std::string key_file;  // the RSA client key, for OpenSSH's tools
    std::string kex;
    std::string cipher;
};

// What the server logged for the last connection it took.
std::pair<std::string, std::string> last_negotiation(const Sshd& sshd) {
    // The log holds every connection since the server wrote to it, so each match overwrites the
    // one before and the last one remains. When a line is not found its string stays empty, which
    // run_bench treats as an error.
    const std::string log = sshd.log();
    const std::regex kex_line("kex: algorithm: (\\S+)");
    const std::regex cipher_line("kex: client->server cipher: (\\S+)");
    std::string kex;
    std::string cipher;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), kex_line); it != std::sregex_iterator(); ++it)
        kex = (*it)[1];
    for (auto it = std::sregex_iterator(log.begin(), log.end(), cipher_line); it != std::sregex_iterator();
         ++it)
        cipher = (*it)[1];
    return {kex, cipher};
}

// OpenSSH client options for the fixture on `port`: the same key, key exchange and cipher as the
// program, no configuration files and no host key prompts.
std::vector<std::string> openssh_options(const Server& s, std::uint16_t port) {
    // The port goes in as an -o option because ssh and sftp use different letters for their port
    // flag, while -o works for both. BatchMode makes a login problem fail at once instead of
    // waiting for a password, and IdentitiesOnly keeps an agent's keys from being tried first.
    // Naming a single key exchange and a single cipher leaves the client no other choice to
    // negotiate.
    return {"-F", "/dev/null",
            "-o", "Port=" + std::to_string(port),
            "-o", std::string("User=") + Sshd::user,
            "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "IdentitiesOnly=yes",
            "-o", "IdentityFile=" + s.key_file,
            "-o", "KexAlgorithms=" + s.kex,
            "-o", "Ciphers=" + s.cipher,
            "-o", "LogLevel=ERROR"};
}

// One `sftp -b` run of the batch file, timed as a process (connecting and logging in included).
double sftp_batch_seconds(const Server& s, std::uint16_t port, const std::filesystem::path& batch) {
    // The options must come before the address, which sftp takes as its destination, so the
    // address is added last. The clock starts only once the argument list is complete.
    std::vector<std::string> argv = {"sftp", "-q", "-b", batch.string()};
    const auto options = openssh_options(s, port);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("127.0.0.1");
    const auto start = Clock::now();
    run_quietly(argv);
    return seconds_since(start);
}

// The doubled -t asks for a remote terminal even though ssh's own input is a pipe here and not a
// terminal; a single -t would be refused in that case. The address has to stay last, since ssh
// would take any words after it as a remote command.
std::vector<std::string> ssh_tt(const Server& s, std::uint16_t port) {
    std::vector<std::string> argv = {"ssh", "-tt"};
    const auto options = openssh_options(s, port);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("127.0.0.1");
    return argv;
}

// atoi gives 0 for text without a leading number, so an unset variable, "abc", "0" and "-2" all
// fall back to 3, while "5" gives 5. Each figure thus has at least one run and its median exists.
int runs() {
    const char* text = std::getenv("TAVRO_BENCH_RUNS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 3;
}

// Runs ours and the reference in turns.
Row measure(Row row, const std::function<double()>& ours, const std::function<double()>& reference) {
    // Taking turns (ours, reference, ours, reference) spreads a slow change in the machine's load
    // over both sides, where two separate batches would charge it to one of them. The two lists
    // end up equally long.
    for (int i = 0; i < runs(); ++i) {
        row.ours.push_back(ours());
        row.reference.push_back(reference());
    }
    return row;
}

// Returns the id under which the program keeps the session. The port is a parameter of its own, so
// that the same login can be saved for the server itself or for the relay in front of it.
std::int64_t save_key_session(Harness& h, const Sshd& sshd, std::uint16_t port, const std::string& name) {
    return must(h, "save_session",
                {{"name", name},
                 {"sessionType", "ssh"},
                 {"host", "127.0.0.1"},
                 {"port", port},
                 {"username", Sshd::user},
                 {"authType", "key"},
                 {"key", sshd.rsa_pem_key()}})
        .get<std::int64_t>();
}

// CPU, as a share of one core of the time `run` reports, of the fixture's sshd processes (the
// listener and each session's process, which also runs internal-sftp) and of the client: this
// process (the program's code runs in it) and the OpenSSH clients it started. Sampled every 50 ms
// while `run` runs; for the terminals `run` leaves connecting out of its time, so the shares read
// a little high.
struct Load {
    // Percent of one core: 100 is one core kept busy, and work spread over several threads or
    // processes can go above that.
    double server = 0;
    double client = 0;
};

// The work runs on the calling thread while a second thread samples. The run's own reported time
// is stored through `seconds` and is also the divisor for the shares, so whatever `run` leaves out
// of its time still adds ticks but no seconds.
Load load_during(const std::function<double()>& run, double* seconds) {
    std::atomic<bool> done{false};
    // Per process: whether it is the server's, and its ticks when first and last seen.
    std::map<pid_t, std::tuple<bool, std::uint64_t, std::uint64_t>> ticks;
    // The map has no lock. It is touched by one thread at a time: by the caller before the sampler
    // starts, by the sampler until it is joined, and by the caller again afterwards. Keep that
    // order when changing this function.
    const auto sample = [&] {
        std::vector<pid_t> pids = testsupport::descendants(::getpid());
        pids.push_back(::getpid());
        for (const pid_t p : pids) {
            std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
            std::string name;
            // A process that has ended since the list was made has no comm file left, so its name
            // stays empty and it is skipped, keeping the ticks last seen. Other children, such as
            // shells and cat, belong to neither side and are left out too.
            std::getline(comm, name);
            const bool server = name == "sshd";
            if (!server && name != "ssh" && name != "sftp" && p != ::getpid()) continue;
            const auto now = cpu_ticks({p});
            // try_emplace stores the first reading only when the process is new and otherwise
            // leaves the entry alone; the last reading is then overwritten either way. Readings of
            // 40, 55 and 70 leave first 40 and last 70, so 30 ticks are counted.
            std::get<2>(ticks.try_emplace(p, server, now, now).first->second) = now;
        }
    };
    // Takes the starting point before any work begins. This process and the listening sshd have
    // already used CPU time by now, and that must not be charged to the run.
    sample();
    std::thread sampler([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sample();
        }
    });
    *seconds = run();
    // The sampler may sleep up to 50 ms more before it sees the flag. That wait is not in the
    // figure, because `run` has already reported its own time. The join must come before the map
    // is read.
    done = true;
    sampler.join();
    Load load;
    // The number of ticks that make one percent of a core over the run. With 100 ticks a second
    // and a run of 2 s it is 2, so a process that used 30 ticks adds 15 percent.
    const double per_second = static_cast<double>(::sysconf(_SC_CLK_TCK)) * *seconds / 100;
    for (const auto& [pid, seen] : ticks) {
        const auto& [server, first, last] = seen;
        (server ? load.server : load.client) += static_cast<double>(last - first) / per_second;
    }
    return load;
}

// Runs like measure(), and says how busy the server and the client were during each side's runs.
void measure_with_load(Report& report, Row row, const std::function<double()>& ours,
                       const std::function<double()>& reference) {
    std::vector<Load> ours_load;
    std::vector<Load> reference_load;
    // Wraps a run so that it still returns its own seconds but also leaves a Load behind. The list
    // is held by reference and has to outlive the call to measure; the run itself is copied into
    // the wrapper.
    const auto watched = [](std::vector<Load>& into, const std::function<double()>& run) {
        return [&into, run] {
            double seconds = 0;
            into.push_back(load_during(run, &seconds));
            return seconds;
        };
    };
    // measure has to finish first, as it is what fills both load lists that are summed up below.
    report.add(measure(std::move(row), watched(ours_load, ours), watched(reference_load, reference)));
    // The member pointer selects the server or the client share, so one helper serves all four
    // numbers. Adding 0.5 before the cut to an integer rounds to the nearest: 41.6 becomes 42.
    const auto medians = [](const std::vector<Load>& loads, double Load::*part) {
        std::vector<double> values;
        for (const auto& l : loads) values.push_back(l.*part);
        return std::to_string(static_cast<int>(spread(values).median + 0.5));
    };
    std::cout << "  CPU, % of a core (medians): server (sshd) " << medians(ours_load, &Load::server)
              << " for tavro, " << medians(reference_load, &Load::server) << " for the reference; client "
              << medians(ours_load, &Load::client) << " for tavro, " << medians(reference_load, &Load::client)
              << " for the reference" << std::endl;
}

// The whole transfer as a user sees it: open the SFTP session, move the file, close it, against
// one `sftp -b` run with the one command.
void bench_sftp(Report& report, Harness& h, const Server& s, const std::filesystem::path& local_dir,
                const sftptest::RemoteFolder& remote) {
    const std::uint64_t size = 256 * mib;
    const auto source = local_dir / "upload.bin";
    make_text_file(source, size);
    make_text_file(remote / "download.bin", size);
    ::chmod((remote / "download.bin").c_str(), 0644);
    const auto batch = local_dir / "batch";
    int transfer = 0;

    // Declared outside the loop so that its port stays in service for all runs of the second
    // network.
    DelayRelay relay(s.sshd->port(), relay_one_way);
    struct Network {
        std::string name;
        std::uint16_t port;
        double upload_target;
        double download_target;
        std::string upload_text;
        std::string download_text;
    };
    // The targets are ratios of our time to the reference's, so being 1.5 times as fast means at
    // most 1 / 1.5, or 0.67. On loopback the program has to beat OpenSSH; with the delay it only
    // has to keep up with it.
    const std::vector<Network> networks = {
        {"loopback", s.sshd->port(), 1 / 1.5, 1 / 1.2, "<= 0.67 (1.5x as fast)", "<= 0.83 (1.2x as fast)"},
        {"20 ms RTT", relay.port(), 1.0, 1.0, "<= 1.00", "<= 1.00"},
    };
    for (const auto& net : networks) {
        // The port is part of a saved session, so each network needs a session of its own.
        const std::int64_t session = save_key_session(h, *s.sshd, net.port, "bench " + net.name);
        // Opening and closing the SFTP session are inside the timing because the reference is
        // timed as a whole process, which also connects and logs in. `move` gets the id of a
        // session opened just for this run.
        const auto tavro = [&](const std::function<void(std::uint64_t)>& move) {
            const auto start = Clock::now();
            const auto sftp_id = must(h, "start_sftp_session", {{"sessionId", session}}).get<std::uint64_t>();
            move(sftp_id);
            must(h, "close_sftp_session", {{"sftpId", sftp_id}});
            return seconds_since(start);
        };
        const auto openssh = [&](const std::string& command) {
            // The stream is a temporary that closes at the end of this statement, so the command
            // is on disk before sftp reads the batch file.
            std::ofstream(batch, std::ios::trunc) << command << "\n";
            return sftp_batch_seconds(s, net.port, batch);
        };
        // The seconds are already fixed when this is called, so the check costs the figure
        // nothing. A transfer that stopped early would otherwise pass for a fast one. Only the
        // size is compared, not the contents.
        const auto checked = [](double seconds, const std::filesystem::path& path, std::uint64_t want) {
            if (std::filesystem::file_size(path) != want)
                throw std::runtime_error("wrong size after transfer: " + path.string());
            return seconds;
        };
        const std::string up_target = remote / "uploaded.bin";
        const auto down_target = local_dir / "downloaded.bin";

        measure_with_load(
            report,
            {"SFTP upload 256 MiB, " + net.name,
             "s",
             {},
             {},
             "sftp -b put (OpenSSH)",
             net.upload_target,
             net.upload_text},
            [&] {
                return checked(tavro([&](std::uint64_t id) {
                                   // The counter lives outside the loop over the networks, so no
                                   // two uploads share a transfer id.
                                   must(h, "sftp_upload_file",
                                        {{"sftpId", id},
                                         {"transferId", "bench-" + std::to_string(++transfer)},
                                         {"localPath", source.string()},
                                         {"remotePath", up_target}});
                               }),
                               up_target, size);
            },
            [&] { return checked(openssh("put " + source.string() + " " + up_target), up_target, size); });
        measure_with_load(
            report,
            {"SFTP download 256 MiB, " + net.name,
             "s",
             {},
             {},
             "sftp -b get (OpenSSH)",
             net.download_target,
             net.download_text},
            [&] {
                return checked(tavro([&](std::uint64_t id) {
                                   must(h, "sftp_download_file",
                                        {{"sftpId", id},
                                         {"remotePath", remote / "download.bin"},
                                         {"localPath", down_target.string()}});
                               }),
                               down_target, size);
            },
            [&] {
                return checked(openssh("get " + (remote / "download.bin") + " " + down_target.string()),
                               down_target, size);
            });
    }
    std::filesystem::remove(source);
    std::filesystem::remove(remote / "download.bin");
    std::filesystem::remove(remote / "uploaded.bin");
    std::filesystem::remove(local_dir / "downloaded.bin");
}

// Output of a remote `cat` through a terminal, from the typed command to the marker after it.
void bench_terminal(Report& report, Harness& h, const Server& s, const std::filesystem::path& local_dir,
                    const sftptest::RemoteFolder& remote, std::int64_t session) {
    const std::string remote_file = remote / "cat.txt";
    make_text_file(remote_file, 64 * mib);
    ::chmod(remote_file.c_str(), 0644);
    const std::string cat = "cat " + remote_file;

    const auto open_ssh = [&] {
        // Each run gets a new connection, so nothing left in an earlier terminal can reach this
        // one. Connecting and settling happen before time_command is called and are not in the
        // figure.
        const auto id = must(h, "connect_ssh", {{"sessionId", session}}).get<std::string>();
        auto t = std::make_unique<TavroTerminal>(h, id, true);
        settle(*t);
        return t;
    };
    const auto openssh = [&] {
        PipedTerminal t(ssh_tt(s, s.sshd->port()));
        settle(t);
        return time_command(t, cat);
    };
    // The benchmark takes each answer's text out of its envelope, as the page does; that time is
    // its own and is left out of the figures (shown apart).
    std::vector<double> own_reading;
    const auto ours = [&](std::optional<std::chrono::milliseconds> pause) {
        double reading = 0;
        // The terminal returned by open_ssh is a temporary that lives until the end of this
        // statement: it stays open while the command is timed and is destroyed right after. An
        // empty `pause` asks for reading without waits.
        const double seconds = time_command(*open_ssh(), cat, pause, &reading);
        own_reading.push_back(reading);
        return seconds;
    };
    const auto print_own_reading = [&] {
        std::cout << "  (left out above: the benchmark's own reading of the answers, "
                  << format(spread(own_reading), 3) << " s)" << std::endl;
        // Emptied so that the next row reports only its own runs; this has to be called once after
        // each measured row.
        own_reading.clear();
    };
    measure_with_load(
        report,
        {"SSH terminal: cat 64 MiB, drained flat out",
         "s",
         {},
         {},
         "ssh -tt, cat typed in the same way, output drained from a pipe",
         1.0,
         "<= 1.00"},
        [&] { return ours(std::nullopt); }, openssh);
    print_own_reading();
    measure_with_load(
        report,
        {"SSH terminal: cat 64 MiB, read every 50 ms",
         "s",
         {},
         {},
         "ssh -tt, cat typed in the same way, output drained from a pipe",
         0,
         ""},
        [&] { return ours(page_rhythm); }, openssh);
    print_own_reading();
    std::filesystem::remove(remote_file);

    const auto local_file = local_dir / "cat.txt";
    // Both sizes use the same path, and make_text_file truncates it, so the second call replaces
    // the first file instead of adding to it.
    const auto local_run = [&](std::uint64_t size, std::optional<std::chrono::milliseconds> pause) {
        make_text_file(local_file, size);
        const std::string local_cat = "cat " + local_file.string();
        const std::string mib_text = std::to_string(size / mib) + " MiB";
        report.add(measure(
            {"local shell: cat " + mib_text + (pause ? ", read every 50 ms" : ", drained flat out"),
             "s",
             {},
             {},
             "the same shell on a pseudo-terminal of our own, read directly",
             0,
             ""},
            [&] {
                const auto id = must(h, "connect_local").get<std::string>();
                TavroTerminal t(h, id, false);
                settle(t);
                return time_command(t, local_cat, pause);
            },
            [&] {
                // The reference is read without a pause in both rows. In the paced row the ratio
                // therefore shows what the 50 ms rhythm costs and does not compare two equal ways
                // of reading.
                PtyTerminal t;
                settle(t);
                return time_command(t, local_cat);
            }));
    };
    // The full size is used only without pauses. At 8 KiB a read, 1 MiB needs 128 reads, or about
    // 6.4 s of waiting, while 64 MiB would need 8192.
    local_run(64 * mib, std::nullopt);
    // At 8 KiB a read, 64 MiB would take seven minutes at the page's rhythm.
    local_run(mib, page_rhythm);
    std::filesystem::remove(local_file);
}

// This process's resident memory: the whole back end runs in it.
double resident_mib() {
    // The kernel gives VmRSS in kB after a six-character label. stod skips the blanks in front and
    // stops at the unit, so "VmRSS:  204800 kB" gives 200 MiB. Without such a line the answer is
    // 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
    return 0;
}

void make_empty_files(const std::filesystem::path& folder, int count) {
    std::filesystem::create_directories(folder);
    // Each stream is a temporary, closed before the next one opens, so even 100,000 files need
    // only one descriptor at a time.
    for (int i = 0; i < count; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".txt"));
    ::chmod(folder.c_str(), 0755);
}

// The answer's text, checked (outside the timing) to be a list of `count` records whose first key
// is `first_key`: counted in the text, since a JSON tree of it would be the benchmark's own
// hundred megabytes in the memory figures.
void check_listing(const std::string& envelope, std::size_t count, const std::string& first_key) {
    // A refused command has a different beginning and is caught here. Only its first 200
    // characters go into the message, as an answer can be many megabytes long.
    if (!envelope.starts_with(R"({"ok":true,"value":[)"))
        throw std::runtime_error("a listing failed: " + envelope.substr(0, 200));
    // For "name" the pattern is {"name": with the opening brace, so a record is counted once and
    // only if this key comes first in it. Changing the order of the keys in the answer would make
    // the count fall to 0.
    const std::string record = "{\"" + first_key + "\":";
    std::size_t found = 0;
    for (auto at = envelope.find(record); at != std::string::npos; at = envelope.find(record, at + 1))
        ++found;
    if (found != count) throw std::runtime_error("a listing answered " + std::to_string(found) + " records");
}

// A remote folder of 100,000 empty files listed through list_sftp_directory, until its answer's
// text is ready for the page, against `sftp -b` printing `ls -l` of it; then where the time goes,
// and the memory the back end keeps after large answers.
void bench_listing(Report& report, Harness& h, const Server& s, const std::filesystem::path& local_dir,
                   const sftptest::RemoteFolder& remote, std::int64_t session) {
    constexpr int entries = 100'000;
    // Read before the files and the listings are made, as the base for the memory figures at the
    // end.
    const double at_start = resident_mib();
    const std::filesystem::path folder = remote / "listing";
    const std::filesystem::path local_folder = local_dir / "listing";
    make_empty_files(folder, entries);
    make_empty_files(local_folder, entries);
    const auto batch = local_dir / "listing-batch";
    std::ofstream(batch, std::ios::trunc) << "ls -l " << folder.string() << "\n";

    // Times the command alone on a session that is already open; the check of the answer comes
    // after the clock is read.
    const auto list = [&](std::uint64_t sftp_id) {
        const auto start = Clock::now();
        const std::string envelope =
            h.call_text("list_sftp_directory", {{"sftpId", sftp_id}, {"path", folder.string()}},
                        std::chrono::minutes(10));
        const double seconds = seconds_since(start);
        check_listing(envelope, entries, "name");
        return seconds;
    };
    report.add(measure(
        {"SFTP listing of 100,000 entries, answer ready for the page",
         "s",
         {},
         {},
         "sftp -b with ls -l of the folder (OpenSSH)",
         0,
         ""},
        [&] {
            // Unlike `list`, this opens and closes a session inside the timing, to match an sftp
            // process that connects for each run. The answer is checked only after the time is
            // taken.
            const auto start = Clock::now();
            const auto sftp_id = must(h, "start_sftp_session", {{"sessionId", session}}).get<std::uint64_t>();
            const std::string envelope =
                h.call_text("list_sftp_directory", {{"sftpId", sftp_id}, {"path", folder.string()}},
                            std::chrono::minutes(10));
            must(h, "close_sftp_session", {{"sftpId", sftp_id}});
            const double seconds = seconds_since(start);
            check_listing(envelope, entries, "name");
            return seconds;
        },
        [&] { return sftp_batch_seconds(s, s.sshd->port(), batch); }));

    // Where the time goes: the SFTP exchange alone (the session's own listing, on a connection of
    // its own), against the whole command on an open session.
    auto direct = sftp::SftpSession::connect(
        "127.0.0.1", s.sshd->port(), Sshd::user,
        ssh::SshAuth{ssh::SshAuth::Key{ssh::SecretText(s.sshd->rsa_pem_key()), std::nullopt}});
    if (!direct) throw std::runtime_error(direct.error().chain_text());
    const auto sftp_id = must(h, "start_sftp_session", {{"sessionId", session}}).get<std::uint64_t>();
    std::vector<double> exchange;
    std::vector<double> command;
    // Both sessions were opened before the loop, so no login is in these numbers. The same folder
    // is listed both ways in turn, and the gap between the two results is what the command adds to
    // the bare exchange.
    for (int i = 0; i < runs(); ++i) {
        const auto start = Clock::now();
        const auto listed = (*direct)->list_directory(folder.string());
        exchange.push_back(seconds_since(start));
        if (!listed || listed->size() != entries)
            throw std::runtime_error("the session's own listing failed");
        command.push_back(list(sftp_id));
    }
    // The number of READDIR requests printed is worked out and not counted: 100,000 / 100 gives
    // 1000.
    std::cout << "  where the time goes (s, min / median / max): the SFTP exchange (OPENDIR, "
              << entries / 100 << " READDIR one after the other, CLOSE) " << format(spread(exchange), 3)
              << "; list_sftp_directory on an open session " << format(spread(command), 3) << std::endl;

    // What the back end keeps of large answers: this process holds the whole back end.
    const double after_remote = resident_mib();
    std::vector<double> local_listing;
    // Always three turns, whatever runs() says, because the text printed below speaks of three
    // more listings. The answer is freed at the end of each turn, so the memory read after the
    // loop does not include it.
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        const std::string envelope =
            h.call_text("list_folder_files_recursively",
                        {{"localFolderPath", local_folder.string()}, {"remoteFolderPath", "/tmp/upload"}},
                        std::chrono::minutes(10));
        local_listing.push_back(seconds_since(start));
        check_listing(envelope, entries, "local_path");
    }
    const double after_local = resident_mib();
    std::cout << "  list_folder_files_recursively of a local folder of 100,000 files, answer ready (s, min / "
                 "median / max): "
              << format(spread(local_listing), 3) << std::endl;
    must(h, "close_sftp_session", {{"sftpId", sftp_id}});
    ::malloc_trim(0);
    const auto whole = [](double m) { return std::to_string(static_cast<int>(m + 0.5)); };
    // 3 * runs() adds up one listing per run in the report row, one on the direct session and one
    // through `list`: 9 by default. The last figure is read after malloc_trim, so its distance
    // from the one before is mostly memory that was free but still held by the heap.
    std::cout << "\nresident memory of the back end (this process, MiB): " << whole(at_start) << " before, "
              << whole(after_remote) << " after " << 3 * runs() << " listings of 100,000 remote entries, "
              << whole(after_local) << " after three more of a local folder of 100,000 files; "
              << whole(resident_mib()) << " once the heap is asked to give back what is free (malloc_trim)"
              << std::endl;
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(local_folder);
    std::filesystem::remove(batch);
}

// Small files one after the other through sftp_upload_file, as the panel sends a folder, against
// `sftp -b` with `put -r` of the same folder; each file's call timed apart, so the back end's own
// share of a file shows without the page.
void bench_uploads(Report& report, Harness& h, const Server& s, const std::filesystem::path& local_dir,
                   const sftptest::RemoteFolder& remote, std::int64_t session) {
    constexpr int files = 2'000;
    const std::filesystem::path folder = local_dir / "small";
    std::filesystem::create_directories(folder);
    const std::string kib(1024, 'k');
    for (int i = 0; i < files; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".bin")) << kib;
    const std::filesystem::path target = remote / "small";
    const auto batch = local_dir / "uploads-batch";
    std::ofstream(batch, std::ios::trunc) << "put -r " << folder.string() << " " << target.string() << "\n";
    // One session serves all runs and is opened outside the timing, whereas the reference's time
    // includes connecting. Bear that in mind when reading the ratio.
    const auto sftp_id = must(h, "start_sftp_session", {{"sessionId", session}}).get<std::uint64_t>();
    std::vector<double> per_file;
    report.add(measure(
        {"SFTP: " + std::to_string(files) + " files of 1 KiB, one sftp_upload_file after the other",
         "s",
         {},
         {},
         "sftp -b with put -r of the folder (OpenSSH)",
         0,
         ""},
        [&] {
            // The folder of the previous run is deleted directly on disk, which works because the
            // server runs on this machine. Every run thus creates new files and never overwrites
            // old ones. Deleting it and making the folder anew come before the clock starts.
            std::filesystem::remove_all(target);
            must(h, "sftp_create_directory", {{"sftpId", sftp_id}, {"path", target.string()}});
            const auto start = Clock::now();
            for (int i = 0; i < files; ++i) {
                const std::string name = "f" + std::to_string(i) + ".bin";
                const auto one = Clock::now();
                must(h, "sftp_upload_file",
                     {{"sftpId", sftp_id},
                      {"transferId", name},
                      {"localPath", (folder / name).string()},
                      {"remotePath", (target / name).string()}});
                // Kept in milliseconds and over all runs, so three runs of 2,000 files give 6,000
                // values.
                per_file.push_back(seconds_since(one) * 1000);
            }
            return seconds_since(start);
        },
        [&] {
            // Here only the old folder is removed, as put -r makes the target itself. The clock
            // starts later, inside sftp_batch_seconds.
            std::filesystem::remove_all(target);
            return sftp_batch_seconds(s, s.sshd->port(), batch);
        }));
    std::cout << "  one sftp_upload_file call (ms, min / median / max over all runs' files): "
              << format(spread(per_file), 2) << std::endl;
    must(h, "close_sftp_session", {{"sftpId", sftp_id}});
    std::filesystem::remove_all(target);
    std::filesystem::remove_all(folder);
    std::filesystem::remove(batch);
}

// The session's own code straight on a thread of ours, timed to the first byte of output.
double session_first_byte(const Server& s) {
    ssh::SshConfig config;
    config.host = "127.0.0.1";
    config.username = Sshd::user;
    config.port = s.sshd->port();
    config.auth.method = ssh::SshAuth::Key{ssh::SecretText(s.sshd->rsa_pem_key()), std::nullopt};
    auto inbox = ssh::Inbox::create();
    if (!inbox) throw std::runtime_error(inbox.error().chain_text());
    std::shared_ptr<ssh::Inbox> queues = std::move(inbox).value();
    ssh::OutputBuffer output;
    const auto start = Clock::now();
    // The thread uses this function's locals by reference, so it has to be joined before they go
    // out of scope. The configuration is moved into the session and must not be read after this
    // line.
    std::thread worker([&] { (void)ssh::run_ssh_session(std::move(config), *queues, output); });
    // Checks every 200 microseconds, which is small beside the time a login takes. The loop also
    // ends when the session closes without output or after 30 s, so a failed login cannot hang the
    // benchmark.
    while (output.size() == 0 && !output.ended() && seconds_since(start) < 30) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds = seconds_since(start);
    // The time is already taken. The session is told that no more input or size changes will come
    // and is then woken, so that it can notice and finish; the join waits for that.
    queues->end_input();
    queues->end_resize();
    queues->wake();
    worker.join();
    // Tested only after the join, because throwing with the thread still running would destroy a
    // joinable std::thread and end the program.
    if (output.size() == 0) throw std::runtime_error("the SSH session showed no output");
    return seconds;
}

double openssh_first_byte(const Server& s) {
    // Started before the process is created, so launching ssh is part of the figure.
    const auto start = Clock::now();
    PipedTerminal t(ssh_tt(s, s.sshd->port()));
    if (t.first_output(std::chrono::seconds(30)).empty())
        throw std::runtime_error("ssh -tt showed no output");
    const double seconds = seconds_since(start);
    // A carriage return is what the Enter key sends. It ends the remote shell after the time has
    // been taken.
    t.send("exit\r");
    return seconds;
}

void bench_connect(Report& report, Harness& h, const Server& s, std::int64_t session) {
    report.add(measure(
        {"connect: SSH session to first prompt byte", "s", {}, {}, "ssh -tt to its first output byte", 0, ""},
        [&] { return session_first_byte(s); }, [&] { return openssh_first_byte(s); }));
    report.add(measure(
        {"connect: connect_ssh answered (ready)", "s", {}, {}, "ssh -tt to its first output byte", 0, ""},
        [&] {
            // This row stops at the command's answer and not at the first output, so the two rows
            // differ in what they wait for on our side while sharing one reference. Closing needs
            // the id as a number, though connect_ssh gives it as text, and happens outside the
            // timing.
            const auto start = Clock::now();
            const auto id = must(h, "connect_ssh", {{"sessionId", session}}).get<std::string>();
            const double seconds = seconds_since(start);
            must(h, "close_ssh_connection", {{"connectionId", std::stoull(id)}});
            return seconds;
        },
        [&] { return openssh_first_byte(s); }));
}

int run_bench(const std::set<std::string>& parts) {
    const auto wanted = [&](const char* part) { return parts.empty() || parts.count(part) != 0; };
    std::string why;
    bool missing = false;
    Server s;
    s.sshd = Sshd::get(&why, &missing);
    if (s.sshd == nullptr) {
        std::cerr << why << "\n";
        // `missing` chooses exit status 77 over 1, so a caller can tell a missing server from one
        // that failed.
        return missing ? 77 : 1;
    }
    // The server's log names the key exchange and cipher of each connection.
    s.sshd->restart_with(false, "LogLevel DEBUG1\n");

    testsupport::TempDir local;
    const sftptest::RemoteFolder remote;
    s.key_file = (local.path() / "id_rsa").string();
    // The stream closes at the end of the statement, so the key is complete before use. The mode
    // set next matters: ssh ignores a private key file that others can read.
    std::ofstream(s.key_file) << s.sshd->rsa_pem_key();
    ::chmod(s.key_file.c_str(), 0600);

    Harness h;
    h.login_new_user("bench", "bench-password-1");
    const std::int64_t session = save_key_session(h, *s.sshd, s.sshd->port(), "bench");
    // The program connects once, before any OpenSSH client, so that the newest entries in the log
    // are its own choice of key exchange and cipher. The steps below depend on this order.
    must(
        h, "close_ssh_connection",
        {{"connectionId", std::stoull(must(h, "connect_ssh", {{"sessionId", session}}).get<std::string>())}});
    std::tie(s.kex, s.cipher) = last_negotiation(*s.sshd);
    if (s.kex.empty() || s.cipher.empty()) throw std::runtime_error("the server's log names no key exchange");
    {
        // Now OpenSSH connects with those settings, and the block closes its terminal before the
        // log is read again. Had it agreed on another cipher, the figures would compare ciphers
        // and not programs, so the run stops.
        PipedTerminal check(ssh_tt(s, s.sshd->port()));
        settle(check);
    }
    if (last_negotiation(*s.sshd) != std::pair(s.kex, s.cipher)) {
        throw std::runtime_error("OpenSSH's client did not use the program's key exchange and cipher");
    }
    std::cout << "Both clients: key exchange " << s.kex << ", cipher " << s.cipher
              << ", RSA key (from sshd's log)\n"
              << "Runs per figure: " << runs()
              << "; times in seconds; ratio = tavro / reference (lower is better)" << std::endl;

    Report report;
    // The parts run in this fixed order, whatever the order of the arguments.
    if (wanted("connect")) bench_connect(report, h, s, session);
    if (wanted("terminal")) bench_terminal(report, h, s, local.path(), remote, session);
    if (wanted("listing")) bench_listing(report, h, s, local.path(), remote, session);
    if (wanted("sftp")) bench_sftp(report, h, s, local.path(), remote);
    if (wanted("uploads")) bench_uploads(report, h, s, local.path(), remote, session);
    report.print_summary();
    return 0;
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
    try {
        // Without arguments the set is empty, which run_bench takes as all parts. Naming a part
        // twice has no further effect.
        return bench::run_bench(std::set<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "bench failed: " << e.what() << "\n";
        return 1;
    }
}
