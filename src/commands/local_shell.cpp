#include "commands/handlers.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/connection_id.hpp"
#include "local_shell/local_shell.hpp"

namespace commands {

namespace {

using bridge::Answer;
using bridge::Args;
using bridge::Error;
using bridge::Responder;
using bridge::Result;
using local_shell::LocalShell;

constexpr const char* invalid_id_text = "Invalid local connection ID";
constexpr std::string_view id_prefix = "local_";

// "local_" and the number.
std::optional<std::uint64_t> parse_shell_number(std::string_view id) {
    if (!id.starts_with(id_prefix)) return std::nullopt;
    return parse_id_number(id.substr(id_prefix.size()));
}

// The one member a command needs of the shell the id names, shared out under the map's lock,
// which is let go of before the member is used.
template <class Member>
Result<Member> find_member(app::AppState& state, const std::string& id, Member LocalShell::*member) {
    const auto number = parse_shell_number(id);
    if (!number) return Error(invalid_id_text);
    auto shells = state.local_shells.lock();
    if (!shells) return shells.error();
    const auto& map = *shells.value();
    const auto it = map.find(*number);
    if (it == map.end()) return Error(local_shell::not_found_text);
    return (*it->second).*member;
}

// A shell that has exited and whose output has been read to the end keeps nothing: its entry lets
// go of the pseudo-terminal, the descriptors and the writer thread, and answers from then on as the
// ended terminal did (no output; input and sizes taken and dropped).
void release_if_finished(app::AppState& state, std::uint64_t number) {
    std::shared_ptr<LocalShell> finished;
    {
        auto shells = state.local_shells.lock();
        if (!shells) return;
        auto& map = *shells.value();
        const auto it = map.find(number);
        if (it == map.end() || !it->second->finished()) return;
        finished = std::exchange(it->second, LocalShell::ended());
    }
    // Input still queued reaches no program, as on the ended terminal; then the writer is joined.
    finished->input->close({});
    finished.reset();
}

Answer connect_local(app::AppState& state) {
    auto shell = LocalShell::create();
    if (!shell) return Answer::fail(shell.error());
    // Only a started shell takes a number.
    const std::uint64_t number = state.next_local_shell_id.fetch_add(1);
    {
        auto shells = state.local_shells.lock();
        if (!shells) return Answer::fail(shells.error());  // the new shell is released
        (*shells.value())[number] = std::move(shell).value();
    }
    return Answer::of("local_" + std::to_string(number));
}

// On the serial input lane: never waits. The shell's writer thread answers once the bytes are
// written, so blocks reach the shell in dispatch order.
void send_local_command(app::AppState& state, Args args, const Responder& respond) {
    auto input = find_member(state, args.text("connectionId"), &LocalShell::input);
    if (!input) {
        respond(Answer::fail(input.error()));
        return;
    }
    if (!input.value()) {  // ended: the bytes reach no program
        respond(Answer::null());
        return;
    }
    input.value()->push(args.take_text("command"), [respond](bridge::Status written) {
        respond(written ? Answer::null() : Answer::fail(written.error()));
    });
}

Answer read_local_output(app::AppState& state, const Args& args) {
    auto reader = find_member(state, args.text("connectionId"), &LocalShell::reader);
    if (!reader) return Answer::fail(reader.error());
    if (!reader.value()) return Answer::of(std::string());  // ended
    bool ended = false;
    auto text = [&] {
        auto& output = *reader.value();
        std::lock_guard<std::mutex> l(output.mutex);
        auto read = output.value.read();
        ended = output.value.ended();
        return read;
    }();
    reader.value().reset();
    if (ended) release_if_finished(state, *parse_shell_number(args.text("connectionId")));
    if (!text) return Answer::fail(text.error());
    return Answer::of(std::move(text).value());
}

Answer resize_local_pty(app::AppState& state, const Args& args) {
    auto master = find_member(state, args.text("connectionId"), &LocalShell::master);
    if (!master) return Answer::fail(master.error());
    if (!master.value()) return Answer::null();  // ended: no terminal to refuse the size
    // The kernel keeps 16 bits per field: larger values wrap.
    const platform::PtySize size{static_cast<std::uint16_t>(args.u32("rows")),
                                 static_cast<std::uint16_t>(args.u32("cols")), 0, 0};
    auto& pty = *master.value();
    std::lock_guard<std::mutex> l(pty.mutex);
    const auto resized = pty.value.resize(size);
    if (!resized) return Answer::fail(resized.error());
    return Answer::null();
}

Answer close_local_shell(app::AppState& state, const Args& args) {
    const auto number = parse_shell_number(args.text("connectionId"));
    if (!number) return Answer::fail(invalid_id_text);
    std::shared_ptr<LocalShell> removed;
    {
        auto shells = state.local_shells.lock();
        if (!shells) return Answer::fail(shells.error());
        auto& map = *shells.value();
        if (const auto it = map.find(*number); it != map.end()) {
            removed = std::move(it->second);
            map.erase(it);
        }
    }
    // Released outside the map's lock; a command still using a member keeps it until it is done.
    removed.reset();
    return Answer::null();
}

}  // namespace

void add_local_shell_handlers(bridge::HandlerTable& table, app::AppState& state) {
    table.pool["connect_local"] = [&state](const Args&) { return connect_local(state); };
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
