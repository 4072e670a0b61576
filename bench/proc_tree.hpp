#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace bench {

// The process and every process below it, found through their parent ids.
std::vector<pid_t> process_tree(pid_t root);
struct Memory {
    std::uint64_t pss_kib = 0;      // each shared page split among all processes mapping it
    std::uint64_t private_kib = 0;  // pages no other process maps
};
// Summed over the processes.
Memory memory(const std::vector<pid_t>& pids);
// CPU time (user and system) the processes of the tree have used so far, in clock ticks.
std::uint64_t cpu_ticks(const std::vector<pid_t>& pids);
// Percent of one core the tree used over the next `seconds`.
double cpu_percent(pid_t root, double seconds);
// Ends the process and what is left of its tree, and reaps it.
void end_tree(pid_t root);

}  // namespace bench
