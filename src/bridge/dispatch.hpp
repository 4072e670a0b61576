#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/task_runtime.hpp"
#include "bridge/answer.hpp"
#include "bridge/args.hpp"

namespace bridge {

// A handler on the pool: runs to its end, may wait, and answers by returning.
using Handler = std::function<Answer(const Args&)>;
// A handler on the serial input lane, given the call's arguments read on the pool: must not wait;
// it hands the responder to whoever answers once the bytes are written.
using LaneHandler = std::function<void(Args, Responder)>;
// Names the terminal an input call writes to, from its first argument (the connection id text):
// the calls of one command whose names are equal reach their terminal in dispatch order. Two id
// texts that name one terminal must give one name; a name shared by two terminals only costs them
// some waiting.
using TerminalName = std::function<std::string(std::string_view id)>;

struct HandlerTable {
    std::unordered_map<std::string_view, Handler> pool;
    std::unordered_map<std::string_view, LaneHandler> lane;
    // Without an entry, the id text itself names the terminal.
    std::unordered_map<std::string_view, TerminalName> terminal;
    // Lets go of everything a page could reach by the ids it was given (Dispatcher::reset_page).
    std::function<void()> page_reset;
};

// Sends a named event with a JSON payload to every listener of the page; the sender is not told
// whether it arrived. Implemented by the window shell (the "app" handle of a command).
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, Json payload) = 0;
};

class Dispatcher {
public:
    // Every command of the table needs its handler; a missing one answers that it is not built.
    explicit Dispatcher(HandlerTable handlers, std::size_t core_threads = 8);
    // Calls still waiting for a reset then go on.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Matches the name byte for byte; false when it is no command (the call is then not answered
    // here). Otherwise the call belongs to its task, which answers it exactly once. Never waits and
    // never looks into `args`, the JSON text of the argument object (empty when the call has
    // none): the task reads it and encodes the answer, so the caller's thread only hands texts over.
    // The call is the current page's.
    bool dispatch_command(std::string_view name, std::string args, TextResponder respond);
    // The call came from page load `page` (a number current_page gave). It starts once that load's
    // reset has ended; when a later load has begun by then, it answers page_gone_text unrun.
    bool dispatch_command(std::string_view name, std::string args, TextResponder respond, std::uint64_t page);

    // The latest page load's number: 0 before the first, then that of the last reset_page.
    std::uint64_t current_page() const { return latest_page_.load(); }

    // A new page has begun to load: from now on it is the current page, and the table's page reset
    // runs as a task of its own. The calls of this page start once the reset has ended, so the new
    // page never meets what the old one left; the old page's calls still running are not waited
    // for (what they open afterwards sees their page is gone). Never waits.
    void reset_page();

private:
    void run_task(const CommandSpec& spec, std::string& args, const Responder& respond, std::uint64_t page);
    void dispatch_input(const CommandSpec& spec, std::string args, Responder respond, std::uint64_t page);
    void read_input(const CommandSpec& spec, base::InputLane::Ticket ticket, std::string& args,
                    const Responder& respond, std::uint64_t page);
    // The call's arguments read and given its page; or the answer that refuses them, or the call
    // of a page that has gone.
    base::Result<Args> read_for_page(const CommandSpec& spec, std::string& args, std::uint64_t page);
    std::string terminal_name(const CommandSpec& spec, std::string_view id) const;
    // Until the first `count` resets have ended (or the dispatcher goes).
    void wait_for_resets(std::uint64_t count);

    HandlerTable handlers_;
    std::mutex resets_mutex_;
    std::condition_variable resets_changed_;
    // The resets asked so far, which is the latest page load's number: what a CallPage compares
    // its number with. Raised under resets_mutex_, read without it.
    std::atomic<std::uint64_t> latest_page_{0};
    std::uint64_t resets_ended_ = 0;  // guarded by resets_mutex_, as the one below
    bool stopping_ = false;
    // Before the pool: the pool's tasks hand their calls to the lane until the pool has joined them.
    base::InputLane lane_;
    base::TaskPool pool_;
};

// "Command {name} not found": what the page receives for a name outside the table.
std::string command_not_found_text(std::string_view name);

// The most argument text one call may carry. The page's largest calls fit within it: a paste of
// 32 MB into a terminal (send_ssh_command, send_local_command) is up to 192 MiB of JSON when every
// byte is a control character written as \u00XX, a 16 MiB file saved from the editor
// (sftp_write_file) up to 96 MiB, and an export file (import_sessions, write_screenshot) of at most
// 16 MiB is 64 MiB as a list of numbers.
inline constexpr std::size_t max_args_bytes = 256u << 20;

// What a call with more argument text than that answers, before any of it is read.
std::string args_too_large_text(std::string_view name, std::size_t bytes);

// From this size on, the heap gives its free pages back once the answer is handed over.
inline constexpr std::size_t large_answer_bytes = 1024 * 1024;

// What a call answers whose message or argument text is no JSON.
inline constexpr const char* invalid_call_text = "invalid call";

}  // namespace bridge
