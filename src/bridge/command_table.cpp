/*
 * Declares the argument keys, wire types, optionality and lane of the bridge's commands, and finds
 * an entry by command name. The dispatcher looks a call up here first, picks the worker pool or
 * the input lane from the entry, and then has the arguments read against its list. Handlers ask
 * for arguments by the same keys and types, so an entry and its handler must change together. The
 * data is built once during static initialization and is constant afterwards, so threads read it
 * without a lock.
 */
#include "bridge/command_table.hpp"

#include <algorithm>

namespace bridge {

namespace {

using enum WireType;
// Fills `ArgSpec::optional`, so an entry without it is a required argument.
constexpr bool opt = true;

// Must stay above `table`, which copies it while being built: objects in one source file are
// initialized from top to bottom.
const std::vector<ArgSpec> session_fields = {
    {"name", text},
    {"sessionType", text},
    {"host", text},
    {"port", u16},
    {"username", text},
    {"authType", text},
    {"password", text, opt},
    {"key", text, opt},
    {"passphrase", text, opt},
    {"description", text, opt},
    {"folderId", i64, opt},
};

// Works on its own copy, so `session_fields` stays as it is: `save_session` takes its 11
// arguments, `update_session` 12 with `sessionId` first.
std::vector<ArgSpec> with_session_id(std::vector<ArgSpec> rest) {
    rest.insert(rest.begin(), ArgSpec{"sessionId", i64});
    return rest;
}

// An entry that names no lane runs on the pool. An input lane entry must keep its terminal id
// first and of type `text`, because `Dispatcher::read_input` takes the key from `args.front()` and
// reads it as text.
const std::vector<CommandSpec> table = {
    {"register", {{"username", text}, {"password", text}}},
    {"login", {{"username", text}, {"password", text}}},
    {"logout", {}},
    {"update_username", {{"newUsername", text}}},
    {"update_password", {{"currentPassword", text}, {"newPassword", text}}},
    {"get_sessions", {}},
    {"save_session", session_fields},
    {"update_session", with_session_id(session_fields)},
    {"delete_session", {{"sessionId", i64}}},
    {"get_session_credentials", {{"sessionId", i64}}},
    {"get_folders", {{"parentId", i64, opt}}},
    {"create_folder", {{"name", text}, {"parentId", i64, opt}}},
    {"delete_folder", {{"folderId", i64}}},
    {"rename_folder", {{"folderId", i64}, {"newName", text}}},
    {"toggle_folder_expanded", {{"folderId", i64}, {"isExpanded", boolean}}},
    {"move_session_to_folder", {{"sessionId", i64}, {"folderId", i64, opt}}},
    {"update_sessions_order", {{"sessionOrders", pair_list}}},
    {"update_folders_order", {{"folderOrders", pair_list}}},
    {"connect_ssh", {{"sessionId", i64}}},
    {"send_ssh_command", {{"connectionId", text}, {"command", text}}, Lane::input},
    {"read_ssh_output", {{"connectionId", text}}},
    {"resize_ssh_pty", {{"connectionId", text}, {"cols", u32}, {"rows", u32}}},
    {"close_ssh_connection", {{"connectionId", u64}}},
    {"get_hostname", {}},
    {"connect_local", {}},
    {"send_local_command", {{"connectionId", text}, {"command", text}}, Lane::input},
    {"read_local_output", {{"connectionId", text}}},
    {"resize_local_pty", {{"connectionId", text}, {"cols", u32}, {"rows", u32}}},
    {"close_local_shell", {{"connectionId", text}}},
    {"start_sftp_session", {{"sessionId", i64}}},
    {"get_sftp_home_directory", {{"sftpId", u64}}},
    {"list_sftp_directory", {{"sftpId", u64}, {"path", text}}},
    {"sftp_download_file", {{"sftpId", u64}, {"remotePath", text}, {"localPath", text}}},
    {"sftp_upload_file", {{"sftpId", u64}, {"transferId", text}, {"localPath", text}, {"remotePath", text}}},
    {"sftp_upload_folder",
     {{"sftpId", u64}, {"transferId", text}, {"localPath", text}, {"remotePath", text}}},
    {"cancel_sftp_upload", {{"transferId", text}}},
    {"list_folder_files_recursively", {{"localFolderPath", text}, {"remoteFolderPath", text}}},
    {"get_path_metadata", {{"path", text}}},
    {"sftp_delete", {{"sftpId", u64}, {"path", text}, {"isDirectory", boolean}}},
    {"sftp_create_directory", {{"sftpId", u64}, {"path", text}}},
    {"sftp_create_directories_recursive", {{"sftpId", u64}, {"paths", text_list}}},
    {"sftp_rename", {{"sftpId", u64}, {"oldPath", text}, {"newPath", text}}},
    {"sftp_set_permissions", {{"sftpId", u64}, {"path", text}, {"mode", u32}}},
    {"sftp_read_file", {{"sftpId", u64}, {"path", text}}},
    {"sftp_write_file", {{"sftpId", u64}, {"path", text}, {"content", text}}},
    {"close_sftp_session", {{"sftpId", u64}}},
    {"write_screenshot", {{"path", text}, {"data", bytes}}},
    {"export_sessions", {{"password", text}}},
    {"import_sessions", {{"encryptedData", bytes}, {"password", text}}},
};

}  // namespace

// A view of the table itself, not a copy.
std::span<const CommandSpec> command_table() {
    return table;
}

// A linear scan. The pointer stays valid while tasks run later, since the table is never resized;
// null makes `dispatch_command` return false.
const CommandSpec* find_command(std::string_view name) {
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
    return it == table.end() ? nullptr : &*it;
}

}  // namespace bridge
