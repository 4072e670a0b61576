#pragma once

#include <sys/types.h>

#include <vector>

namespace testsupport {

// Every process below `root`, found through their parent ids, nearest first.
std::vector<pid_t> descendants(pid_t root);

}  // namespace testsupport
