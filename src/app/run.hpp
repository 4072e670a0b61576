#pragma once

namespace app {

// Start-up: data folder and database, state, dispatcher, window. Never returns: the process ends in
// the window's event loop, or with status 101 when start-up fails.
[[noreturn]] void run();

}  // namespace app
