#include "bridge/dispatch.hpp"

#include <exception>

namespace bridge {

std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

Dispatcher::Dispatcher(HandlerTable handlers, std::size_t core_threads)
    : handlers_(std::move(handlers)), pool_(core_threads) {}

bool Dispatcher::dispatch_command(std::string_view name, Json args, Responder respond) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) return false;
    auto task = [this, spec, args = std::move(args), respond]() { run_task(*spec, args, respond); };
    const Status started =
        spec->lane == Lane::input ? lane_.submit(std::move(task)) : pool_.submit(std::move(task));
    if (!started) respond(Answer::fail(started.error()));
    return true;
}

void Dispatcher::run_task(const CommandSpec& spec, const Json& args, const Responder& respond) {
    // Every task answers exactly once, also when its handler throws.
    try {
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
