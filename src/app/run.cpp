#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "platform/core_dumps.hpp"
#include "platform/heap.hpp"
#include "platform/paths.hpp"
#include "shell/window_shell.hpp"
#include "state/app_state.hpp"

namespace app {

namespace {

[[noreturn]] void fail_start_up(const base::Error& error) {
    std::fprintf(stderr, "Error: %s\n", error.chain_text().c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

void run() {
    platform::forbid_core_dumps();
    platform::bound_heap();
    // The store holds sealed secrets and the login's hash: an existing folder or file open to
    // other users is closed before anything is read.
    if (const auto dir = platform::data_dir()) {
        platform::make_private(
            *dir, {"tavro.db", "tavro.db-journal", "tavro.db-wal", "tavro.db-shm", "known_hosts"});
    }
    auto db = database::Database::open();
    if (!db) fail_start_up(db.error());

    auto window = std::make_unique<shell::WindowShell>();
    // Lives until the process ends; nothing is released at exit.
    auto* state = new AppState(std::move(db).value());
    auto* dispatcher = new bridge::Dispatcher(commands::make_handlers(*state, *window));
    const base::Error failed = window->run(*dispatcher);
    fail_start_up(failed);
}

}  // namespace app
