/*
 * Takes one snapshot of pid and parent pairs from /proc, then searches it from the root one
 * generation at a time.
 */
#include "support/process_tree.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace testsupport {

std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read; it is then left out.
        if (!std::getline(stat, line)) continue;
        // The command name may itself hold spaces and brackets, so the last one counts: "7 (a) b)
        // S 1" leaves "S 1".
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent;
        if (rest >> state >> parent) all.emplace_back(std::stoi(name), parent);
    }
    std::vector<pid_t> found;
    std::set<pid_t> frontier{root};
    while (!frontier.empty()) {
        std::set<pid_t> next;
        for (const auto& [pid, parent] : all) {
            if (frontier.count(parent) != 0) {
                found.push_back(pid);
                next.insert(pid);
            }
        }
        // The children found become the next parents; a generation without children ends the
        // search.
        frontier = std::move(next);
    }
    return found;
}

}  // namespace testsupport
