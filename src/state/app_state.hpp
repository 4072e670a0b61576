#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/poisonable.hpp"
#include "crypto/crypto_manager.hpp"
#include "database/database.hpp"
#include "database/records.hpp"
#include "local_shell/local_shell.hpp"
#include "sftp/sftp_session.hpp"
#include "ssh/ssh_connection.hpp"

namespace app {

using base::Poisonable;

// The current login: the user as loaded at login and the key that seals their stored secrets.
struct LoggedInUser {
    database::User user;
    crypto::DataKey data_key;
};

// All run-time state. Lock order, never another: current_user, db, ssh_connections, local_shells,
// sftp_sessions, upload_cancellations, reset_cancellations. Lock in the smallest block and unlock before any
// wait that is not the command's own work.
struct AppState {
    explicit AppState(database::Database database) : db(std::move(database)) {}

    Poisonable<database::Database> db;
    Poisonable<std::optional<LoggedInUser>> current_user;
    // Places only grow; an emptied place is null and is never filled again.
    Poisonable<std::vector<std::unique_ptr<ssh::SshConnection>>> ssh_connections;
    Poisonable<std::map<std::uint64_t, std::unique_ptr<local_shell::LocalShell>>> local_shells;
    std::atomic<std::uint64_t> next_local_shell_id{0};
    Poisonable<std::vector<std::shared_ptr<sftp::SftpSession>>> sftp_sessions;
    Poisonable<std::map<std::string, std::shared_ptr<sftp::CancelSignal>>> upload_cancellations;
    // The signals of the remote writes that no command cancels (folder uploads, saves): a new page
    // raises them, so that each removes its temporary file before its session closes.
    Poisonable<std::set<std::shared_ptr<sftp::CancelSignal>>> reset_cancellations;
    // Counts the logins ended (by logout or a page reset), each counted once current_user is
    // cleared and before anything open is closed: a shell or session being opened across it closes
    // instead of taking its place (commands::Opening).
    std::atomic<std::uint64_t> logins_ended{0};
    // Tests only: run by connect_local and start_sftp_session between opening and placing what
    // they opened, to hold them there while a reset or a logout comes.
    std::function<void()> before_placing;
};

}  // namespace app
