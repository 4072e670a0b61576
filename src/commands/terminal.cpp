#include <cstdint>
#include <optional>
#include <string_view>

#include "commands/connection_id.hpp"
#include "commands/handlers.hpp"
#include "commands/login_state.hpp"
#include "crypto/crypto_manager.hpp"
#include "ssh/ssh_connection.hpp"

namespace commands {

namespace {

using bridge::Answer;
using bridge::Args;
using bridge::Json;

// Finds the open connection named by the id text and runs `use` on it under the list's lock.
template <class Use>
Answer with_connection(app::AppState& state, const std::string& id_text, Use&& use) {
    const auto id = parse_id_number(id_text);
    if (!id) return Answer::fail("Invalid connection ID");
    auto list = state.ssh_connections.lock();
    if (!list) return Answer::fail(list.error());
    if (*id >= (*list)->size() || (**list)[*id] == nullptr) return Answer::fail("Connection not found");
    return use(*(**list)[*id]);
}

// Opens the stored secrets the session's auth type needs; the cipher's own reason is not passed on.
base::Result<ssh::SshAuth> open_auth(const database::SshSession& session, const crypto::DataKey& key) {
    const auto open = [&key](const std::optional<database::Blob>& sealed) -> std::optional<ssh::SecretText> {
        if (!sealed) return std::nullopt;
        auto text = crypto::CryptoManager::decrypt(*sealed, key);
        if (!text) return std::nullopt;
        return ssh::SecretText(std::move(text).value());
    };
    if (session.auth_type == "key") {
        auto private_key = open(session.encrypted_key);
        if (!private_key) return base::Error("Failed to decrypt key");
        return ssh::SshAuth{ssh::SshAuth::Key{std::move(*private_key), open(session.key_passphrase)}};
    }
    if (session.auth_type == "password") {
        auto password = open(session.encrypted_password);
        if (!password) return base::Error("Failed to decrypt password");
        return ssh::SshAuth{ssh::SshAuth::Password{std::move(*password)}};
    }
    return base::Error("Unknown auth type");
}

// Holds current_user and db through the whole wait of the connect; ssh_connections only after it,
// so the open terminals keep being served meanwhile. A worker to wait for (a failed connect's, or
// that of a connection that found no place) is waited for once every lock is let go of.
Answer connect_ssh(app::AppState& state, const Args& args) {
    base::OwnedThread given_up;
    std::unique_ptr<ssh::SshConnection> unplaced;
    return with_login_and_db(state, [&](const app::LoggedInUser& login, database::Database& db) {
        auto found = db.get_session(login.user.id, args.i64("sessionId"));
        if (!found) return Answer::fail(found.error());
        if (!*found) return Answer::fail("Session not found");
        const database::SshSession& session = **found;
        auto auth = open_auth(session, login.data_key);
        if (!auth) return Answer::fail(auth.error());

        auto connection = ssh::SshConnection::connect(
            ssh::SshConfig{session.host, session.username, std::move(auth).value(), session.port}, &given_up);
        if (!connection) return Answer::fail(connection.error().chain_text());

        auto list = state.ssh_connections.lock();
        if (!list) {
            unplaced = std::move(connection).value();
            return Answer::fail(list.error());
        }
        (*list)->push_back(std::move(connection).value());
        return Answer::of(Json(std::to_string((*list)->size() - 1)));
    });
}

// On the serial input lane: never waits. The connection's worker answers once the bytes are
// written to the channel; a refusal is answered here, after the list's lock is let go.
void send_ssh_command(app::AppState& state, const Args& args, const bridge::Responder& respond) {
    const Answer queued =
        with_connection(state, args.text("connectionId"), [&](ssh::SshConnection& connection) {
            const auto sent = connection.write(args.text("command"), [respond](base::Status written) {
                respond(written ? Answer::null() : Answer::fail(written.error()));
            });
            return sent ? Answer::null() : Answer::fail(sent.error());
        });
    if (!queued.ok) respond(queued);
}

Answer read_ssh_output(app::AppState& state, const Args& args) {
    return with_connection(state, args.text("connectionId"), [](ssh::SshConnection& connection) {
        auto text = connection.read();
        // Up to 8 MiB: written straight as its JSON string.
        return text ? Answer::of_text(*text) : Answer::fail(text.error());
    });
}

Answer resize_ssh_pty(app::AppState& state, const Args& args) {
    return with_connection(state, args.text("connectionId"), [&](ssh::SshConnection& connection) {
        const auto resized = connection.resize_pty(args.u32("cols"), args.u32("rows"));
        return resized ? Answer::null() : Answer::fail(resized.error());
    });
}

Answer close_ssh_connection(app::AppState& state, const Args& args) {
    const std::uint64_t id = args.u64("connectionId");
    // Releasing the connection closes it and waits for its worker, after the list's lock; the place
    // stays, empty, and is never reused.
    std::unique_ptr<ssh::SshConnection> closed;
    {
        auto list = state.ssh_connections.lock();
        if (!list) return Answer::fail(list.error());
        if (id < (*list)->size()) closed = std::move((**list)[id]);
    }
    return Answer::null();
}

}  // namespace

void add_terminal_handlers(bridge::HandlerTable& table, app::AppState& state) {
    // On the serial input lane: it only queues the bytes for the connection's worker, so keystrokes
    // keep the order in which the page sent them.
    table.lane["send_ssh_command"] = [&state](const Args& args, const bridge::Responder& respond) {
        send_ssh_command(state, args, respond);
    };
    table.terminal["send_ssh_command"] = [](std::string_view id) {
        return terminal_order_name(parse_id_number(id), id);
    };
    table.pool["connect_ssh"] = [&state](const Args& args) { return connect_ssh(state, args); };
    table.pool["read_ssh_output"] = [&state](const Args& args) { return read_ssh_output(state, args); };
    table.pool["resize_ssh_pty"] = [&state](const Args& args) { return resize_ssh_pty(state, args); };
    table.pool["close_ssh_connection"] = [&state](const Args& args) {
        return close_ssh_connection(state, args);
    };
}

}  // namespace commands
