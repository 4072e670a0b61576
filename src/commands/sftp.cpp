#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/json_text.hpp"
#include "commands/handlers.hpp"
#include "commands/login_state.hpp"
#include "commands/sftp_lookup.hpp"
#include "crypto/crypto_manager.hpp"
#include "sftp/sftp_session.hpp"
#include "ssh/start_deadline.hpp"

namespace commands {

namespace {

using bridge::Answer;
using bridge::Args;
using bridge::Json;

// Where and how a new SFTP session logs in, copied out of the saved session.
struct SftpTarget {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    sftp::AuthType auth;
};

// Every present secret is opened, in column order, before the auth type is looked at.
base::Result<SftpTarget> load_target(app::AppState& state, std::int64_t session_id) {
    // Both locks come before the login is looked at: a poisoned store answers so even logged out.
    auto current = state.current_user.lock();
    if (!current) return std::move(current).error();
    auto db = state.db.lock();
    if (!db) return std::move(db).error();
    const std::optional<app::LoggedInUser>& login = **current;
    if (!login) return base::Error(not_logged_in_text);
    auto found = (*db)->get_session(login->user.id, session_id);
    if (!found) return std::move(found).error();
    if (!*found) return base::Error("Session not found");
    const database::SshSession& session = **found;

    std::optional<ssh::SecretText> opened[3];
    const std::optional<database::Blob>* sealed[3] = {&session.encrypted_password, &session.encrypted_key,
                                                      &session.key_passphrase};
    for (int i = 0; i < 3; ++i) {
        if (!*sealed[i]) continue;
        auto text = crypto::CryptoManager::decrypt(**sealed[i], login->data_key);
        if (!text) return base::Error(to_error_text(text.error()));
        opened[i] = ssh::SecretText(std::move(text).value());
    }
    SftpTarget target{session.host, session.port, session.username, {}};
    if (session.auth_type == "password") {
        if (!opened[0]) return base::Error("Missing password");
        target.auth.method = ssh::SshAuth::Password{std::move(*opened[0])};
    } else if (session.auth_type == "key") {
        if (!opened[1]) return base::Error("Missing private key");
        target.auth.method = ssh::SshAuth::Key{std::move(*opened[1]), std::move(opened[2])};
    } else {
        return base::Error("Invalid auth type");
    }
    return target;
}

// No lock of the state is held while the connection is made.
Answer start_sftp_session(app::AppState& state, const Args& args) {
    const Opening opening(state, args);
    auto target = load_target(state, args.i64("sessionId"));
    if (!target) return Answer::fail(target.error());
    auto session = sftp::SftpSession::connect(std::move(target->host), target->port,
                                              std::move(target->username), std::move(target->auth));
    // The step's text alone, but for a start that ran out of time: then the step it waited on too.
    if (!session) {
        const base::Error& failure = session.error();
        return Answer::fail("Erreur de connexion SFTP: " +
                            (ssh::ran_out_of_time(failure) ? failure.chain_text() : failure.message()));
    }
    if (state.before_placing) state.before_placing();
    auto list = state.sftp_sessions.lock();
    // Either way the new session closes again here, after the list's lock.
    if (!list) return Answer::fail(list.error());
    if (!opening.still_owned()) return Answer::fail(closed_while_opening_text);
    (*list)->push_back(std::move(session).value());
    return Answer::of(Json((*list)->size() - 1));
}

// The session lives on while a command still holds it and the server answers; a command that
// waits on a silent server is ended.
Answer close_sftp_session(app::AppState& state, const Args& args) {
    std::shared_ptr<sftp::SftpSession> closing;
    {
        auto list = state.sftp_sessions.lock();
        if (!list) return Answer::fail(list.error());
        const std::uint64_t id = args.u64("sftpId");
        if (id < (*list)->size()) closing = std::move((**list)[id]);
    }
    if (closing) closing->close();
    return Answer::null();  // the last share, if ours, closes the connection outside the lock
}

template <class T>
Answer answer_result(const base::Result<T>& result) {
    return result ? Answer::of(Json(result.value())) : Answer::fail(result.error());
}

constexpr const char* listing_failed = "Failed to read directory";

// What entries_answer writes for `entry`, its comma included (at most that where a text is not
// well-formed UTF-8).
std::size_t entry_json_bytes(const sftp::FileEntry& entry) {
    static constexpr std::string_view keys =
        R"({"name":,"path":,"is_directory":,"size":,"modified":,"permissions":},)";
    return keys.size() + bridge::json_string_bytes(entry.name) + bridge::json_string_bytes(entry.path) +
           (entry.is_directory ? 4 : 5) + bridge::json_number_bytes(entry.size) +
           bridge::json_number_bytes(entry.modified) + bridge::json_number_bytes(entry.permissions);
}

// Written as text, not as a tree of JSON objects: 100,000 entries make about 15 MB. Its size is
// known before it is written, so it is written once, with room for its envelope; escapes make a
// name up to six times longer, and a text beyond the listing bound fails as the listing does.
Answer entries_answer(const std::vector<sftp::FileEntry>& entries) {
    std::size_t bytes = 2;
    for (const auto& entry : entries) bytes += entry_json_bytes(entry);
    if (bytes > sftp::SftpSession::max_listing_bytes) return Answer::fail(listing_failed);
    bridge::JsonText out(bytes + Answer::envelope_bytes);
    out.begin_array();
    for (const auto& entry : entries) {
        out.begin_object();
        out.string("name", entry.name);
        out.string("path", entry.path);
        out.boolean("is_directory", entry.is_directory);
        out.number("size", entry.size);
        out.number("modified", entry.modified);
        out.number("permissions", entry.permissions);
        out.end_object();
    }
    out.end_array();
    return Answer::of_json_text(std::move(out).take());
}

}  // namespace

void add_sftp_handlers(bridge::HandlerTable& table, app::AppState& state) {
    using sftp::SftpSession;
    auto& pool = table.pool;
    pool["start_sftp_session"] = [&state](const Args& a) { return start_sftp_session(state, a); };
    pool["close_sftp_session"] = [&state](const Args& a) { return close_sftp_session(state, a); };
    pool["get_sftp_home_directory"] = [&state](const Args& a) {
        return with_session(state, a,
                            [](SftpSession& s) { return Answer::of(Json(s.get_home_directory())); });
    };
    pool["list_sftp_directory"] = [&state](const Args& a) {
        return with_session(state, a, [&](SftpSession& s) {
            // Memory that runs out fails the listing, as its bounds do.
            try {
                const auto entries = s.list_directory(a.text("path"));
                if (!entries) return Answer::fail(entries.error());
                return entries_answer(*entries);
            } catch (const std::bad_alloc&) {
                return Answer::fail(listing_failed);
            }
        });
    };
    pool["sftp_delete"] = [&state](const Args& a) {
        return with_session(state, a, [&](SftpSession& s) {
            return answer_status(s.delete_path(a.text("path"), a.boolean("isDirectory")));
        });
    };
    pool["sftp_create_directory"] = [&state](const Args& a) {
        return with_session(
            state, a, [&](SftpSession& s) { return answer_status(s.create_directory(a.text("path"))); });
    };
    pool["sftp_create_directories_recursive"] = [&state](const Args& a) {
        return with_session(state, a, [&](SftpSession& s) {
            s.create_directories(a.text_list("paths"));
            return Answer::null();
        });
    };
    pool["sftp_rename"] = [&state](const Args& a) {
        return with_session(state, a, [&](SftpSession& s) {
            return answer_status(s.rename(a.text("oldPath"), a.text("newPath")));
        });
    };
    pool["sftp_set_permissions"] = [&state](const Args& a) {
        return with_session(state, a, [&](SftpSession& s) {
            return answer_status(s.set_permissions(a.text("path"), a.u32("mode")));
        });
    };
    pool["sftp_read_file"] = [&state](const Args& a) {
        return with_session(state, a,
                            [&](SftpSession& s) { return answer_result(s.read_file(a.text("path"))); });
    };
    pool["sftp_write_file"] = [&state](const Args& a) {
        return with_session(state, a, [&](SftpSession& s) {
            auto reset = ResetCancellation::enter(state);
            if (!reset) return Answer::fail(reset.error());
            return answer_result(s.write_file(a.text("path"), a.text("content"), &reset->signal()));
        });
    };
}

}  // namespace commands
