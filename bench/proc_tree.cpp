/*
 * Measures the memory and CPU time of a process with everything below it, and ends such a tree, by
 * reading files under /proc. process_tree makes a list of ids that the other functions work
 * through. The list is a snapshot: processes started later are not in it, and those without
 * readable files add nothing.
 */
#include "proc_tree.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/process_tree.hpp"

namespace bench {

namespace {

// The fields of /proc/PID/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The name may itself hold blanks and brackets, so the last bracket marks its end: "12 (a b) S
    // 1" gives "S" and "1".
    const auto close = line.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream rest(line.substr(close + 2));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    const auto below = testsupport::descendants(root);
    tree.insert(tree.end(), below.begin(), below.end());
    return tree;
}

Memory memory(const std::vector<pid_t>& pids) {
    Memory total;
    for (const pid_t pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(in, line);) {
            const auto value = [&] { return std::stoull(line.substr(line.find(':') + 1)); };
            // Pss splits shared pages among the processes using them, so adding it up counts no
            // page twice.
            if (line.rfind("Pss:", 0) == 0) total.pss_kib += value();
            if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
                total.private_kib += value();
            }
        }
    }
    return total;
}

std::uint64_t cpu_ticks(const std::vector<pid_t>& pids) {
    std::uint64_t total = 0;
    for (const pid_t pid : pids) {
        const auto fields = stat_fields(pid);
        // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
        if (fields.size() > 12) total += std::stoull(fields[11]) + std::stoull(fields[12]);
    }
    return total;
}

double cpu_percent(pid_t root, double seconds) {
    const auto pids = process_tree(root);
    const auto before = cpu_ticks(pids);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto used = cpu_ticks(pids) - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With 100 ticks a second, 50 ticks over 2 s make 25 percent.
    return 100.0 * static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall;
}

void end_tree(pid_t root) {
    const auto pids = process_tree(root);
    // Backwards, so the root is signalled last. It must be a child of this process, or waitpid
    // cannot wait for it.
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) ::kill(*it, SIGTERM);
    int status = 0;
    ::waitpid(root, &status, 0);
}

}  // namespace bench
