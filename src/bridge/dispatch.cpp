#include "bridge/dispatch.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "platform/heap.hpp"
#include "platform/wipe.hpp"

namespace bridge {

std::string args_too_large_text(std::string_view name, std::size_t bytes) {
    return "invalid args for command `" + std::string(name) + "`: " + std::to_string(bytes) +
           " bytes of arguments, more than the " + std::to_string(max_args_bytes) + " a call may carry";
}

namespace {

// Every text in the tree, keys aside, wiped in place; without recursion, however deep it is.
void wipe_strings(Json& tree) {
    std::vector<Json*> pending{&tree};
    while (!pending.empty()) {
        Json& value = *pending.back();
        pending.pop_back();
        if (value.is_string()) {
            platform::wipe_text(value.get_ref<std::string&>());
        } else if (value.is_structured()) {
            for (Json& member : value) pending.push_back(&member);
        }
    }
}

// The call's arguments read by its command's entry, or the answer that refuses them. The text and
// the tree read from it are wiped once read (the arguments may carry secrets), and the text freed.
base::Result<Args> read_call(const CommandSpec& spec, std::string& args_text) {
    // Refused before any of it is read: a tree of JSON values costs several times its text.
    if (args_text.size() > max_args_bytes) {
        const std::size_t bytes = args_text.size();
        platform::wipe_text(args_text);
        return base::Error(args_too_large_text(spec.name, bytes));
    }
    Json args = args_text.empty() ? Json::object() : Json::parse(args_text, nullptr, false);
    platform::wipe_text(args_text);
    std::string().swap(args_text);
    if (args.is_discarded()) return base::Error(invalid_call_text);
    auto read = read_args(spec, args);
    wipe_strings(args);
    return read;
}

std::string not_built_text(const CommandSpec& spec) {
    return "Command " + std::string(spec.name) + " is not built yet";
}

// Runs `body`, answering an exception that escapes it instead.
template <class Body>
void answering_exceptions(const Responder& respond, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        respond(Answer::fail(std::string("internal error: ") + e.what()));
    } catch (...) {
        respond(Answer::fail("internal error: unknown exception"));
    }
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

Dispatcher::Dispatcher(HandlerTable handlers, std::size_t core_threads)
    : handlers_(std::move(handlers)), pool_(core_threads) {}

Dispatcher::~Dispatcher() {
    {
        const std::lock_guard lock(resets_mutex_);
        stopping_ = true;
    }
    resets_changed_.notify_all();
}

void Dispatcher::wait_for_resets(std::uint64_t count) {
    std::unique_lock lock(resets_mutex_);
    resets_changed_.wait(lock, [&] { return resets_ended_ >= count || stopping_; });
}

void Dispatcher::reset_page() {
    std::uint64_t number = 0;
    {
        const std::lock_guard lock(resets_mutex_);
        number = latest_page_.load() + 1;
        latest_page_.store(number);
    }
    auto reset = [this, number] {
        wait_for_resets(number - 1);  // one after the other, in the order asked
        try {
            if (handlers_.page_reset) handlers_.page_reset();
        } catch (const std::exception&) {
            // What it could not let go of stays; the calls waiting for it must go on all the same.
        }
        {
            const std::lock_guard lock(resets_mutex_);
            resets_ended_ = number;
        }
        resets_changed_.notify_all();
    };
    // Without a thread for it, the reset runs here rather than leave every later call waiting.
    if (!pool_.submit(reset)) reset();
}

bool Dispatcher::dispatch_command(std::string_view name, std::string args, TextResponder respond) {
    return dispatch_command(name, std::move(args), std::move(respond), current_page());
}

bool Dispatcher::dispatch_command(std::string_view name, std::string args, TextResponder respond_text,
                                  std::uint64_t page) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) return false;
    // Whoever answers (this task, a writer, an SSH worker) encodes the answer on its own thread.
    // What a large answer was built from has been freed by then.
    Responder respond = [respond_text = std::move(respond_text)](Answer answer) {
        std::string text = std::move(answer).envelope();
        const bool large = text.size() >= large_answer_bytes;
        respond_text(std::move(text));
        if (large) platform::give_back_free_heap();
    };
    // No load that has not begun: its reset would never come.
    page = std::min(page, current_page());
    if (spec->lane == Lane::input) {
        dispatch_input(*spec, std::move(args), std::move(respond), page);
        return true;
    }
    const base::Status started = pool_.submit([this, spec, args = std::move(args), respond, page]() mutable {
        wait_for_resets(page);
        run_task(*spec, args, respond, page);
    });
    if (!started) respond(Answer::fail(started.error()));
    return true;
}

base::Result<Args> Dispatcher::read_for_page(const CommandSpec& spec, std::string& args_text,
                                             std::uint64_t page) {
    if (page != current_page()) {
        platform::wipe_text(args_text);
        return base::Error(page_gone_text);
    }
    auto read = read_call(spec, args_text);
    if (read) read.value().set_page(CallPage(page, latest_page_));
    return read;
}

void Dispatcher::run_task(const CommandSpec& spec, std::string& args_text, const Responder& respond,
                          std::uint64_t page) {
    // Every task answers exactly once, also when its handler throws.
    answering_exceptions(respond, [&] {
        auto read = read_for_page(spec, args_text, page);
        if (!read) {
            respond(Answer::fail(read.error()));
            return;
        }
        const auto it = handlers_.pool.find(spec.name);
        if (it == handlers_.pool.end()) {
            respond(Answer::fail(not_built_text(spec)));
            return;
        }
        respond(it->second(read.value()));
    });
}

// The call takes its place in the lane now, in dispatch order; its arguments, which may be
// megabytes, are read on the pool, so a keystroke for another terminal does not wait for them.
void Dispatcher::dispatch_input(const CommandSpec& spec, std::string args, Responder respond,
                                std::uint64_t page) {
    auto ticket = lane_.enter();
    if (!ticket) {
        respond(Answer::fail(ticket.error()));
        return;
    }
    const base::InputLane::Ticket place = ticket.value();
    const base::Status started =
        pool_.submit([this, &spec, place, args = std::move(args), respond, page]() mutable {
            wait_for_resets(page);
            read_input(spec, place, args, respond, page);
        });
    if (!started) {
        lane_.leave(place);
        respond(Answer::fail(started.error()));
    }
}

void Dispatcher::read_input(const CommandSpec& spec, base::InputLane::Ticket place, std::string& args_text,
                            const Responder& respond, std::uint64_t page) {
    bool handed_over = false;
    answering_exceptions(respond, [&] {
        // A quick look names the terminal before the whole text is read: calls for other terminals
        // behind this one need not wait for its reading.
        const std::string_view id_key = spec.args.front().key;
        const std::optional<std::string> peeked =
            args_text.size() <= max_args_bytes ? peek_text_member(args_text, id_key) : std::nullopt;
        if (peeked) lane_.name(place, terminal_name(spec, *peeked));

        auto read = read_for_page(spec, args_text, page);
        if (!read) {
            lane_.leave(place);
            handed_over = true;
            respond(Answer::fail(read.error()));
            return;
        }
        const auto it = handlers_.lane.find(spec.name);
        if (it == handlers_.lane.end()) {
            lane_.leave(place);
            handed_over = true;
            respond(Answer::fail(not_built_text(spec)));
            return;
        }
        // Whenever the text is JSON, the quick look and the reader agree on the id.
        if (!peeked) lane_.name(place, terminal_name(spec, read.value().text(id_key)));
        lane_.ready(place, [&handler = it->second, args = std::move(read).value(), respond]() mutable {
            answering_exceptions(respond, [&] { handler(std::move(args), respond); });
        });
        handed_over = true;
    });
    if (!handed_over) lane_.leave(place);
}

std::string Dispatcher::terminal_name(const CommandSpec& spec, std::string_view id) const {
    const auto it = handlers_.terminal.find(spec.name);
    std::string name(spec.name);
    name += '\n';
    name += it == handlers_.terminal.end() ? std::string(id) : it->second(id);
    return name;
}

}  // namespace bridge
