#pragma once

namespace platform {

// Keeps the process's memory out of core files: it holds the data key and every secret the page
// sends. The process is made not dumpable (no core, whatever the limit; nor may other processes of
// the user read its memory), and the soft core limit is set to 0, which the programs started from
// here inherit: exec makes a process dumpable again, and WebKit's web and network processes hold
// the page's texts. The hard limit stays, so a shell started from here may raise its own again.
// Call first, before anything secret exists.
void forbid_core_dumps();

}  // namespace platform
