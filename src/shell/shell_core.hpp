#pragma once

// Internal to the window shell: the state that the main thread shares between the window, the
// page bridge, the platform commands, the dialogs and the file drops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/answer.hpp"
#include "bridge/dispatch.hpp"
#include "shell/access_table.hpp"
#include "shell/page_call.hpp"
#include "shell/page_channel.hpp"

namespace shell {

// The one way to hand work to the GTK main thread, from any thread.
void post_to_main(std::function<void()> work);

// How one call of the page is answered, whichever way it came. Either function may be called from
// any thread; only the first answer counts, and a call dropped unanswered answers an internal
// error, so the page never waits for ever.
class PageReply {
public:
    virtual ~PageReply() = default;
    // The answer's envelope text.
    virtual void answer_text(std::string envelope) = 0;
    // The transport's own refusal of a message it cannot carry.
    virtual void reject(std::string_view message) = 0;
    void answer(const bridge::Answer& answer) { answer_text(answer.envelope()); }
};

// A call through WebKit's script message handler: WebKit's reply object, which only the main
// thread may answer (answers from elsewhere are posted there).
class PendingCall final : public PageReply, public std::enable_shared_from_this<PendingCall> {
public:
    PendingCall(WebKitScriptMessageReply* reply, JSCContext* context);
    ~PendingCall() override;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    void answer_text(std::string envelope) override;
    void reject(std::string_view message) override;

private:
    void answer_on_main(const std::string& text);
    void reject_on_main(const std::string& message);
    void release();

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Answers one call of the page; callable from the main thread only.
using Reply = std::function<void(bridge::Answer)>;

// What the native side tells the page about a file drag over the window.
class FileDrop {
public:
    explicit FileDrop(std::function<void(std::string_view, bridge::Json)> emit) : emit_(std::move(emit)) {}

    // Takes the drag from GTK's signals on the window; the web view's own drop handling is removed.
    void attach(GtkWidget* window, WebKitWebView* view);

    // The native drop path, in CSS pixels of the web view. GTK's own signals and the test build's
    // hook both come through here.
    void entered(const std::vector<std::string>& paths, double x, double y);
    void moved(double x, double y);
    void left();  // deferred: GTK sends a leave right before each drop
    void dropped(const std::vector<std::string>& paths, double x, double y);

    // GTK's signal handlers (internal).
    gboolean on_motion(GdkDragContext* context, int x, int y, guint time);
    void on_leave(GdkDragContext* context);
    gboolean on_drop(GdkDragContext* context, int x, int y, guint time);
    void on_data(GdkDragContext* context, GtkSelectionData* data, guint time);

private:
    std::pair<double, double> page_position(int x, int y) const;
    void flush_leave();

    std::function<void(std::string_view, bridge::Json)> emit_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GdkDragContext* context_ = nullptr;  // the drag in progress, not referenced
    bool entered_ = false;
    bool awaiting_enter_data_ = false;
    bool drop_pending_ = false;
    bool leave_pending_ = false;
    std::pair<double, double> last_position_{0, 0};
};

struct ShellCore {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    bridge::Dispatcher* dispatcher = nullptr;
    PlatformAccessTable table;

    // Page listeners (main thread only): listener id -> event name and the page's callback id.
    struct Listener {
        std::string event;
        std::int64_t handler = 0;
    };
    std::map<std::int64_t, Listener> listeners;
    std::int64_t next_listener_id = 1;

    // Events waiting for the main thread, in order; emit() may be called from any thread. Each
    // batch is one script for the web process to compile and run, so an upload's progress, an
    // event for every chunk or small file, goes in batches a short while apart (the first at
    // once); any other event goes at once, with the progress queued before it.
    std::mutex events_mutex;
    std::vector<std::pair<std::string, bridge::Json>> queued_events;
    bool urgent_queued = false;
    bool flush_posted = false;  // a flush at once is on its way to the main thread
    bool timer_posted = false;  // a flush when the spacing is over is set, or on its way to be
    std::chrono::steady_clock::time_point last_flush{};  // main thread only

    std::unique_ptr<FileDrop> drop;

    void emit(std::string_view event, bridge::Json payload);
    void flush_when_due();
    void flush_events();

    // Whether the web view shows the program's own origin; kept by the main thread as the view's
    // address changes, read by every call.
    std::atomic<bool> page_shown{false};
    // The page channel to the web process's extension, replaced when a new web process asks.
    std::unique_ptr<PageChannel> channel;

    // A call from the page, on any thread: the program's commands go to the dispatcher from
    // there, the shell's own facilities to the main thread. `page` is the load the call came from
    // (a number of the dispatcher's current_page).
    void on_page_call(std::string message, std::shared_ptr<PageReply> reply, std::uint64_t page);
    void route_call(PageCall call, const std::shared_ptr<PageReply>& reply, std::uint64_t page);
    // The extension's request for the channel (main thread); false when it is no such request.
    bool open_channel(WebKitUserMessage* request);

    // The platform commands behind the access table (main thread).
    void platform_command(std::string_view name, const bridge::Json& args, Reply reply);
    void dialog_open(const bridge::Json& options, Reply reply);
    void dialog_save(const bridge::Json& options, Reply reply);
    void dialog_confirm(const bridge::Json& args, Reply reply);
    void open_url(std::string_view url, Reply reply);
};

// The asset scheme "tavro", answered from the compiled-in page table.
void register_page_scheme(WebKitWebContext* context);

// Navigation stays on the program's own origin; links meant for a browser go to the opener.
void guard_navigation(ShellCore& core);

// The default window icon: 256x256 RGBA, every pixel opaque.
GdkPixbuf* default_window_icon();

// "not supported on this platform": what admitted commands without a facility here answer.
inline constexpr std::string_view not_supported_text = "not supported on this platform";

// The test build's hooks (e2e_hooks.cpp), defined and called only there. Declared for every build,
// so this header compiles the same in both (the build shares what does not read the macro).
namespace e2e {
bool automation_requested();
void attach(ShellCore& core);
// A scripted answer for a dialog of this kind, when the test script gives dialogs; false when no
// script is set and the real dialog must run.
bool scripted_answer(std::string_view dialog, const bridge::Json& details, bridge::Answer& out);
void log(bridge::Json line);
bool hook_command(ShellCore& core, std::string_view name, const bridge::Json& args, Reply& reply);
}  // namespace e2e

}  // namespace shell
