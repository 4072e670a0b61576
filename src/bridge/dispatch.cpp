#include "bridge/dispatch.hpp"

#include <exception>

#include "platform/heap.hpp"

namespace bridge {

std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

Dispatcher::Dispatcher(HandlerTable handlers, std::size_t core_threads)
    : handlers_(std::move(handlers)), pool_(core_threads) {}

bool Dispatcher::dispatch_command(std::string_view name, std::string args, TextResponder respond_text) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) return false;
    // Whoever answers (this task, a writer, an SSH worker) encodes the answer on its own thread.
    // What a large answer was built from has been freed by then.
    Responder respond = [respond_text = std::move(respond_text)](Answer answer) {
        std::string text = answer.envelope();
        const bool large = text.size() >= large_answer_bytes;
        respond_text(std::move(text));
        if (large) platform::give_back_free_heap();
    };
    auto task = [this, spec, args = std::move(args), respond]() { run_task(*spec, args, respond); };
    const Status started =
        spec->lane == Lane::input ? lane_.submit(std::move(task)) : pool_.submit(std::move(task));
    if (!started) respond(Answer::fail(started.error()));
    return true;
}

void Dispatcher::run_task(const CommandSpec& spec, const std::string& args_text, const Responder& respond) {
    // Every task answers exactly once, also when its handler throws.
    try {
        const Json args = args_text.empty() ? Json::object() : Json::parse(args_text, nullptr, false);
        if (args.is_discarded()) {
            respond(Answer::fail(invalid_call_text));
            return;
        }
        auto read = read_args(spec, args);
        if (!read) {
            respond(Answer::fail(read.error()));
            return;
        }
        if (spec.lane == Lane::input) {
            const auto it = handlers_.lane.find(spec.name);
            if (it == handlers_.lane.end()) {
                respond(Answer::fail("Command " + std::string(spec.name) + " is not built yet"));
                return;
            }
            it->second(read.value(), respond);
            return;
        }
        const auto it = handlers_.pool.find(spec.name);
        if (it == handlers_.pool.end()) {
            respond(Answer::fail("Command " + std::string(spec.name) + " is not built yet"));
            return;
        }
        respond(it->second(read.value()));
    } catch (const std::exception& e) {
        respond(Answer::fail(std::string("internal error: ") + e.what()));
    } catch (...) {
        respond(Answer::fail("internal error: unknown exception"));
    }
}

}  // namespace bridge
