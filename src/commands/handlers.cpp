/*
 * Builds the whole command table by letting each group add its handlers to one local table, then
 * sets the action for a page reset.
 */
#include "commands/handlers.hpp"

namespace commands {

bridge::HandlerTable make_handlers(app::AppState& state, bridge::EventSink& events) {
    bridge::HandlerTable table;
    add_account_handlers(table, state);
    add_saved_session_handlers(table, state);
    add_folder_handlers(table, state);
    add_session_export_handlers(table, state);
    add_system_handlers(table);
    add_terminal_handlers(table, state);
    add_local_shell_handlers(table, state);
    add_sftp_handlers(table, state);
    add_transfer_handlers(table, state, events);
    add_local_file_handlers(table);
    // Holds `state` by reference, so `state` must outlive the returned table.
    table.page_reset = [&state] { reset_for_new_page(state); };
    return table;
}

}  // namespace commands
