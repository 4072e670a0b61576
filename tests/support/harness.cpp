/*
 * Calls go to the dispatcher as JSON text and come back as envelope text, which is handed on as it
 * is or read into an Answer. The start functions turn the answering callback into a future, the
 * call functions wait on that future with a limit, and ok and fails check the outcome. A shared
 * count of unanswered calls ties dispatch to the destructor, which waits for it to reach zero
 * before it frees the dispatcher and then the state.
 */
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "platform/heap.hpp"
#include "support/wait.hpp"

namespace testsupport {

namespace {

// Strings go with their bytes as they are, so a test can hand the bridge text that is not UTF-8.
void write_raw(const bridge::Json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ',';
            first = false;
            // The key becomes a JSON string here, so it gets the same escaping as a string value.
            write_raw(key, out);
            out += ':';
            write_raw(item, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out += ',';
            write_raw(value[i], out);
        }
        out += ']';
    } else if (value.is_string()) {
        out += '"';
        for (const char c : value.get_ref<const std::string&>()) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
        out += '"';
    } else {
        out += value.dump();
    }
}

}  // namespace

std::string args_text(const bridge::Json& args) {
    std::string out;
    write_raw(args, out);
    return out;
}

bridge::Answer read_envelope(const std::string& text) {
    // With exceptions off, bad JSON gives a discarded value that is no object, so it falls through
    // to the failure at the end.
    const bridge::Json envelope = bridge::Json::parse(text, nullptr, false);
    if (envelope.is_object() && envelope.value("ok", false) && envelope.contains("value"))
        return bridge::Answer::of(envelope["value"]);
    if (envelope.is_object() && envelope.contains("ok") && envelope["ok"] == false &&
        envelope.contains("error") && envelope["error"].is_string())
        return bridge::Answer::fail(envelope["error"].get<std::string>());
    ADD_FAILURE() << "not an answer envelope: " << text.substr(0, 200);
    return bridge::Answer::fail("(not an answer envelope)");
}

void RecordingEvents::emit(std::string_view event, bridge::Json payload) {
    std::lock_guard<std::mutex> l(mutex_);
    events_.push_back({std::string(event), std::move(payload)});
}

std::vector<RecordingEvents::Event> RecordingEvents::events() {
    std::lock_guard<std::mutex> l(mutex_);
    // A copy made under the lock, so a test can walk it while handlers go on emitting.
    return events_;
}

Harness::Harness() {
    platform::bound_heap();  // as the program starts
    auto db = database::Database::open();
    if (!db) throw std::runtime_error(db.error().chain_text());
    // The state comes before the dispatcher, whose handlers are made over it and over events_.
    state_ = std::make_unique<app::AppState>(std::move(db).value());
    dispatcher_ = std::make_unique<bridge::Dispatcher>(commands::make_handlers(*state_, events_));
}

// A call still running after the grace period keeps the state: leak it rather than free what a
// worker may still touch.
Harness::~Harness() {
    const bool idle = wait_until([this] { return *in_flight_ == 0; }, std::chrono::seconds(15));
    if (!idle) {
        (void)dispatcher_.release();
        (void)state_.release();
        return;
    }
    // The reverse of the order they were made in, so no handler outlives the state it refers to.
    dispatcher_.reset();
    state_.reset();
}

bool Harness::dispatch(std::string_view name, const bridge::Json& args,
                       std::function<void(std::string)> on_text) {
    auto answered = std::make_shared<std::atomic<int>>(0);
    // Counted before the dispatch, since the answer may come on another thread before
    // dispatch_command returns.
    ++*in_flight_;
    const bool known = dispatcher_->dispatch_command(
        name, args_text(args),
        [on_text = std::move(on_text), answered, in_flight = in_flight_](std::string text) {
            // fetch_add gives the value before the addition, so just the first answer sees 0. The
            // count drops after on_text has returned, so zero tells the destructor that no
            // callback is still at work.
            if (answered->fetch_add(1) == 0) {
                on_text(std::move(text));
                --*in_flight;
            } else {
                ADD_FAILURE() << "a call was answered twice";
            }
        });
    // Without this an unknown name would make the destructor wait its full 15 seconds and then
    // leak the state.
    if (!known) --*in_flight_;
    return known;
}

std::future<bridge::Answer> Harness::start(std::string_view name, bridge::Json args) {
    // Shared because std::function needs a callable it can copy, and a promise can only be moved.
    auto promise = std::make_shared<std::promise<bridge::Answer>>();
    auto future = promise->get_future();
    if (!dispatch(name, args, [promise](std::string text) { promise->set_value(read_envelope(text)); }))
        promise->set_value(bridge::Answer::fail(bridge::command_not_found_text(name)));
    return future;
}

std::future<std::string> Harness::start_text(std::string_view name, bridge::Json args) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    if (!dispatch(name, args, [promise](std::string text) { promise->set_value(std::move(text)); }))
        promise->set_value(bridge::Answer::fail(bridge::command_not_found_text(name)).envelope());
    return future;
}

std::string Harness::call_text(std::string_view name, bridge::Json args, std::chrono::milliseconds timeout) {
    auto future = start_text(name, std::move(args));
    // Giving up does not stop the call: the callback keeps the promise alive for a late answer,
    // and the call stays counted for the destructor.
    if (future.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << "no answer from " << name;
        return bridge::Answer::fail("(no answer)").envelope();
    }
    return future.get();
}

bridge::Answer Harness::call(std::string_view name, bridge::Json args, std::chrono::milliseconds timeout) {
    auto future = start(name, std::move(args));
    if (future.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << "no answer from " << name;
        return bridge::Answer::fail("(no answer)");
    }
    return future.get();
}

bridge::Json Harness::ok(std::string_view name, bridge::Json args) {
    auto a = call(name, std::move(args));
    // EXPECT lets the test run on, so after a failure the caller still gets the answer's value.
    EXPECT_TRUE(a.ok) << name << " failed: " << a.failure;
    return a.value;
}

std::string Harness::fails(std::string_view name, bridge::Json args) {
    auto a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << " succeeded: " << a.value.dump();
    return a.failure;
}

bridge::Json Harness::login_new_user(const std::string& username, const std::string& password) {
    // If registering fails, the test is marked failed but the login is still tried.
    ok("register", {{"username", username}, {"password", password}});
    return ok("login", {{"username", username}, {"password", password}});
}

}  // namespace testsupport
