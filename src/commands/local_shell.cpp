#include "commands/handlers.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/connection_id.hpp"
#include "commands/login_state.hpp"
#include "local_shell/local_shell.hpp"

namespace commands {

namespace {

using bridge::Answer;
using bridge::Args;
using bridge::Responder;
using local_shell::LocalShell;

constexpr const char* invalid_id_text = "Invalid local connection ID";
constexpr std::string_view id_prefix = "local_";

// "local_" and the number.
std::optional<std::uint64_t> parse_shell_number(std::string_view id) {
    if (!id.starts_with(id_prefix)) return std::nullopt;
    return parse_id_number(id.substr(id_prefix.size()));
}

// Finds the shell named by the id text and runs `use` on it under the map's lock.
template <class Use>
Answer with_shell(app::AppState& state, const std::string& id_text, Use&& use) {
    const auto number = parse_shell_number(id_text);
    if (!number) return Answer::fail(invalid_id_text);
    auto shells = state.local_shells.lock();
    if (!shells) return Answer::fail(shells.error());
    const auto it = (*shells)->find(*number);
    if (it == (*shells)->end()) return Answer::fail(local_shell::not_found_text);
    return use(*it->second);
}

Answer connect_local(app::AppState& state, const Args& args) {
    const Opening opening(state, args);
    auto shell = LocalShell::create();
    if (!shell) return Answer::fail(shell.error());
    if (state.before_placing) state.before_placing();
    // Only a started shell takes a number.
    const std::uint64_t number = state.next_local_shell_id.fetch_add(1);
    {
        auto shells = state.local_shells.lock();
        // Either way the new shell is released after the map's lock.
        if (!shells) return Answer::fail(shells.error());
        if (!opening.still_owned()) return Answer::fail(closed_while_opening_text);
        (*shells.value())[number] = std::move(shell).value();
    }
    return Answer::of("local_" + std::to_string(number));
}

// On the serial input lane: never waits. The shell's writer thread answers once the bytes are
// written, so blocks reach the shell in dispatch order.
void send_local_command(app::AppState& state, Args args, const Responder& respond) {
    const Answer queued = with_shell(state, args.text("connectionId"), [&](LocalShell& shell) {
        shell.write(args.take_text("command"), [respond](base::Status written) {
            respond(written ? Answer::null() : Answer::fail(written.error()));
        });
        return Answer::null();
    });
    if (!queued.ok) respond(queued);
}

Answer read_local_output(app::AppState& state, const Args& args) {
    // A shell that has exited and whose output has been read to the end keeps nothing: what it lets
    // go of (the pseudo-terminal, the writer thread) goes after the map's lock.
    std::unique_ptr<LocalShell> finished;
    return with_shell(state, args.text("connectionId"), [&](LocalShell& shell) {
        auto text = shell.read();
        finished = shell.release_if_finished();
        if (!text) return Answer::fail(text.error());
        return Answer::of(std::move(text).value());
    });
}

Answer resize_local_pty(app::AppState& state, const Args& args) {
    return with_shell(state, args.text("connectionId"), [&](LocalShell& shell) {
        const auto resized = shell.resize_pty(args.u32("cols"), args.u32("rows"));
        return resized ? Answer::null() : Answer::fail(resized.error());
    });
}

Answer close_local_shell(app::AppState& state, const Args& args) {
    const auto number = parse_shell_number(args.text("connectionId"));
    if (!number) return Answer::fail(invalid_id_text);
    std::unique_ptr<LocalShell> removed;
    {
        auto shells = state.local_shells.lock();
        if (!shells) return Answer::fail(shells.error());
        auto& map = *shells.value();
        if (const auto it = map.find(*number); it != map.end()) {
            removed = std::move(it->second);
            map.erase(it);
        }
    }
    // Released outside the map's lock: it waits for the shell's writer thread and its end.
    removed.reset();
    return Answer::null();
}

}  // namespace

void add_local_shell_handlers(bridge::HandlerTable& table, app::AppState& state) {
    table.pool["connect_local"] = [&state](const Args& args) { return connect_local(state, args); };
    table.lane["send_local_command"] = [&state](Args args, Responder respond) {
        send_local_command(state, std::move(args), respond);
    };
    table.terminal["send_local_command"] = [](std::string_view id) {
        return terminal_order_name(parse_shell_number(id), id);
    };
    table.pool["read_local_output"] = [&state](const Args& args) { return read_local_output(state, args); };
    table.pool["resize_local_pty"] = [&state](const Args& args) { return resize_local_pty(state, args); };
    table.pool["close_local_shell"] = [&state](const Args& args) { return close_local_shell(state, args); };
}

}  // namespace commands
