#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatch.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

// The page's side of the bridge: arguments go as their JSON text, answers come back as envelope
// texts and are read here.
std::string args_text(const bridge::Json& args);
bridge::Answer read_envelope(const std::string& text);

// Events the handlers send, kept in order for the test to look at.
class RecordingEvents : public bridge::EventSink {
public:
    struct Event {
        std::string name;
        bridge::Json payload;
    };
    void emit(std::string_view event, bridge::Json payload) override;
    std::vector<Event> events();

private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

// The whole back end in-process: a temporary data folder, the real database file, AppState and the
// dispatcher with every real handler. Calls go through dispatch_command as the page's do.
class Harness {
public:
    Harness();
    ~Harness();

    // Dispatches and waits for the one answer (a missing name answers "Command ... not found").
    bridge::Answer call(std::string_view name, bridge::Json args = bridge::Json::object(),
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Dispatches without waiting; the future gets the answer.
    std::future<bridge::Answer> start(std::string_view name, bridge::Json args = bridge::Json::object());
    // The answer's envelope text as the page receives it, unread: a test or a benchmark that looks
    // at large answers reads them itself, without a JSON tree of its own.
    std::future<std::string> start_text(std::string_view name, bridge::Json args = bridge::Json::object());
    std::string call_text(std::string_view name, bridge::Json args = bridge::Json::object(),
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // A call that must succeed: its value (the test fails with the failure text otherwise).
    bridge::Json ok(std::string_view name, bridge::Json args = bridge::Json::object());
    // A call that must fail: its text.
    std::string fails(std::string_view name, bridge::Json args = bridge::Json::object());

    // As the window does when a page is loaded again; later calls start once it has ended.
    void reset_page() { dispatcher_->reset_page(); }

    // Registers and logs in; answers the user record.
    bridge::Json login_new_user(const std::string& username = "alice",
                                const std::string& password = "password123");

    app::AppState& state() { return *state_; }
    RecordingEvents& events() { return events_; }
    const TempDataHome& home() const { return home_; }

private:
    // Dispatches; `on_text` gets the envelope text once, on the answering thread. False when the
    // name is no command.
    bool dispatch(std::string_view name, const bridge::Json& args, std::function<void(std::string)> on_text);

    TempDataHome home_;
    RecordingEvents events_;
    std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<app::AppState> state_;
    std::unique_ptr<bridge::Dispatcher> dispatcher_;
};

}  // namespace testsupport
