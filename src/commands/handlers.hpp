#pragma once

#include "bridge/dispatch.hpp"
#include "state/app_state.hpp"

namespace commands {

// Every command's handler, bound to the one state and the page's event sink.
bridge::HandlerTable make_handlers(app::AppState& state, bridge::EventSink& events);

// What a page loaded again finds: no login, no terminal, shell or SFTP session, no running upload
// (the table's page reset; accounts.cpp, beside the logout).
void reset_for_new_page(app::AppState& state);

// One per handler file; each adds the handlers of its group.
void add_account_handlers(bridge::HandlerTable& table, app::AppState& state);
void add_saved_session_handlers(bridge::HandlerTable& table, app::AppState& state);
void add_folder_handlers(bridge::HandlerTable& table, app::AppState& state);
void add_session_export_handlers(bridge::HandlerTable& table, app::AppState& state);
void add_system_handlers(bridge::HandlerTable& table);
void add_terminal_handlers(bridge::HandlerTable& table, app::AppState& state);
void add_local_shell_handlers(bridge::HandlerTable& table, app::AppState& state);
void add_sftp_handlers(bridge::HandlerTable& table, app::AppState& state);
void add_transfer_handlers(bridge::HandlerTable& table, app::AppState& state, bridge::EventSink& events);
void add_local_file_handlers(bridge::HandlerTable& table);

}  // namespace commands
