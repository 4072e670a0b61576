#include "platform/core_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace platform {

void forbid_core_dumps() {
    // Neither call can fail for these arguments; the start goes on whatever they answer.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &limit);
    }
}

}  // namespace platform
