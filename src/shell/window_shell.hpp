#pragma once

#include <memory>

#include "base/error.hpp"
#include "bridge/dispatch.hpp"

namespace shell {

// The window, its web view and the bridge between the page and the dispatcher. Only the main
// thread calls into it, except emit(), which any thread may call.
class WindowShell : public bridge::EventSink {
public:
    WindowShell();
    ~WindowShell() override;
    WindowShell(const WindowShell&) = delete;
    WindowShell& operator=(const WindowShell&) = delete;

    void emit(std::string_view event, bridge::Json payload) override;

    // Opens the window "main" and runs the event loop; the process ends inside it when the window
    // closes. Returns only when the shell cannot run.
    base::Error run(bridge::Dispatcher& dispatcher);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell
