// The page <-> back end transport: calls through the page channel (the program's web-process
// extension, see page_channel.hpp) or, without it, through the script message handler "tavro";
// answers as one JSON envelope text either way; events in batches through
// window.__TAVRO_EVENTS__.deliver.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <gio/gunixfdlist.h>

#include "../../config/identity.hpp"
#include "shell/asset_lookup.hpp"
#include "shell/page_call.hpp"
#include "shell/page_channel_frame.hpp"
#include "shell/shell_core.hpp"

namespace shell {

namespace {

constexpr std::string_view progress_event = "upload-progress";
// Progress goes in one batch every 50 ms at most: the progress section redraws far less often.
constexpr auto event_spacing = std::chrono::milliseconds(50);

// The arguments of a call served here, on the main thread: the shell's own facilities, whose
// arguments are small. None when the text is no JSON.
std::optional<bridge::Json> read_own_args(const std::string& text) {
    if (text.empty()) return bridge::Json::object();
    bridge::Json args = bridge::Json::parse(text, nullptr, false);
    if (args.is_discarded()) return std::nullopt;
    return args;
}

}  // namespace

void post_to_main(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (const std::exception& e) {
                g_warning("tavro: main-thread task failed: %s", e.what());
            }
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

PendingCall::PendingCall(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PendingCall::~PendingCall() {
    if (!reply_) return;
    // Dropped without an answer (a task that could not answer): the page must not wait for ever.
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    post_to_main([reply, context] {
        webkit_script_message_reply_return_error_message(reply, "internal error: the call was not answered");
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

void PendingCall::release() {
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    g_object_unref(std::exchange(context_, nullptr));
}

void PendingCall::answer_text(std::string envelope) {
    post_to_main([self = shared_from_this(), text = std::move(envelope)] { self->answer_on_main(text); });
}

void PendingCall::reject(std::string_view message) {
    post_to_main([self = shared_from_this(), text = std::string(message)] { self->reject_on_main(text); });
}

void PendingCall::answer_on_main(const std::string& text) {
    if (!reply_) return;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    release();
}

void PendingCall::reject_on_main(const std::string& message) {
    if (!reply_) return;
    webkit_script_message_reply_return_error_message(reply_, message.c_str());
    release();
}

namespace {

// A call through the page channel: its answer is one frame back, sent from whichever thread has it.
class ChannelCall final : public PageReply {
public:
    ChannelCall(std::uint32_t id, std::shared_ptr<PageChannel::Outbox> outbox)
        : id_(id), outbox_(std::move(outbox)) {}
    ~ChannelCall() override {
        if (!answered_.exchange(true))
            outbox_->send(id_, bridge::Answer::fail("internal error: the call was not answered").envelope());
    }
    ChannelCall(const ChannelCall&) = delete;
    ChannelCall& operator=(const ChannelCall&) = delete;

    void answer_text(std::string envelope) override {
        if (!answered_.exchange(true)) outbox_->send(id_, std::move(envelope));
    }
    // The page reads a refusal as it reads a failed call: the same text.
    void reject(std::string_view message) override { answer(bridge::Answer::fail(std::string(message))); }

private:
    std::uint32_t id_;
    std::shared_ptr<PageChannel::Outbox> outbox_;
    std::atomic<bool> answered_{false};
};

}  // namespace

void ShellCore::on_page_call(std::string message, std::shared_ptr<PageReply> reply, std::uint64_t page) {
    // Only the name is read here: a call of megabytes must not hold up the thread that carries
    // the page's calls.
    auto parsed = split_page_call(std::move(message));
    if (!parsed) {
        reply->reject(bridge::invalid_call_text);
        return;
    }
#ifdef TAVRO_TEST_BUILD
    if (page_shown && parsed->name.starts_with("e2e:")) {
        post_to_main([this, call = std::move(*parsed), reply, page]() mutable {
            const auto args = read_own_args(call.args);
            if (!args) return reply->reject(bridge::invalid_call_text);
            Reply answer = [reply](bridge::Answer a) { reply->answer(a); };
            if (!e2e::hook_command(*this, call.name, *args, answer)) route_call(std::move(call), reply, page);
        });
        return;
    }
#endif
    route_call(std::move(*parsed), reply, page);
}

void ShellCore::route_call(PageCall call, const std::shared_ptr<PageReply>& reply, std::uint64_t page) {
    const std::string& name = call.name;
    // WebKit does not tell which frame posted a script message; the label script and our own
    // origin exist only in the top frame (no frame may load anything: frame-src 'none' and the
    // navigation guard), and the extension gives its channel to the main frame alone.
    const Caller caller{config::main_window_label, config::main_window_label, page_shown};
    switch (table.check(name, caller)) {
        case Route::refused:
            reply->answer(bridge::Answer::fail(not_allowed_text(name)));
            return;
        case Route::admitted:
            // The shell's own facilities are GTK's: the main thread's (at once when on it).
            post_to_main([this, call = std::move(call), reply] {
                const auto args = read_own_args(call.args);
                if (!args) return reply->reject(bridge::invalid_call_text);
                platform_command(call.name, *args, [reply](bridge::Answer a) { reply->answer(a); });
            });
            return;
        case Route::program_command:
            break;
    }
    if (!caller.own_page) {
        reply->reject("calls are accepted only from the program's own page");
        return;
    }
    // The answer is encoded on the thread that has it and goes straight to the transport.
    bridge::TextResponder respond = [reply](std::string text) { reply->answer_text(std::move(text)); };
    if (!dispatcher->dispatch_command(name, std::move(call.args), std::move(respond), page))
        reply->answer(bridge::Answer::fail(bridge::command_not_found_text(name)));
}

bool ShellCore::open_channel(WebKitUserMessage* request) {
    if (std::string_view(webkit_user_message_get_name(request)) != page_channel::handshake_name) return false;
    int ends[2];
    GUnixFDList* handed = nullptr;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
        // The load of the document whose calls the channel carries; only the channel's thread
        // touches it once started. A new document's load has begun before the document exists
        // (the asset scheme serves it on this thread after the load started), so the latest load
        // is its own.
        auto page = std::make_shared<std::uint64_t>(dispatcher->current_page());
        auto opened = PageChannel::start(
            platform::UniqueFd(ends[0]),
            [this, page](std::uint32_t id, std::string message,
                         const std::shared_ptr<PageChannel::Outbox>& outbox) {
                on_page_call(std::move(message), std::make_shared<ChannelCall>(id, outbox), *page);
            },
            [this, page] { *page = dispatcher->current_page(); });
        if (opened) {
            channel = std::move(opened).value();  // a web process that came again replaces the old one
            handed = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the descriptor
        } else {
            ::close(ends[1]);
        }
    }
    // Without a descriptor the extension leaves the page to WebKit's script messages.
    webkit_user_message_send_reply(
        request, handed ? webkit_user_message_new_with_fd_list(page_channel::handshake_name, nullptr, handed)
                        : webkit_user_message_new(page_channel::handshake_name, nullptr));
    if (handed) g_object_unref(handed);
    return true;
}

void ShellCore::emit(std::string_view event, bridge::Json payload) {
    bool now = false;
    bool when_due = false;
    {
        const std::lock_guard lock(events_mutex);
        queued_events.emplace_back(std::string(event), std::move(payload));
        if (event != progress_event) urgent_queued = true;
        if (urgent_queued) {
            now = !std::exchange(flush_posted, true);
        } else if (!flush_posted) {
            when_due = !std::exchange(timer_posted, true);
        }
    }
    if (now) post_to_main([this] { flush_events(); });
    if (when_due) post_to_main([this] { flush_when_due(); });
}

void ShellCore::flush_when_due() {
    const auto wait = last_flush + event_spacing - std::chrono::steady_clock::now();
    if (wait <= std::chrono::steady_clock::duration::zero()) {
        {
            const std::lock_guard lock(events_mutex);
            timer_posted = false;
        }
        flush_events();
        return;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    g_timeout_add(
        static_cast<guint>(ms),
        [](gpointer data) -> gboolean {
            static_cast<ShellCore*>(data)->flush_when_due();
            return G_SOURCE_REMOVE;
        },
        this);
}

void ShellCore::flush_events() {
    std::vector<std::pair<std::string, bridge::Json>> events;
    {
        const std::lock_guard lock(events_mutex);
        events.swap(queued_events);
        urgent_queued = false;
        flush_posted = false;
    }
    if (!events.empty()) last_flush = std::chrono::steady_clock::now();
    bridge::Json batch = bridge::Json::array();
    for (auto& [event, payload] : events)
        for (const auto& [id, listener] : listeners)
            if (listener.event == event)
                batch.push_back(
                    {{"event", event}, {"id", id}, {"handler", listener.handler}, {"payload", payload}});
    if (batch.empty() || !view) return;
    const std::string json = batch.dump(-1, ' ', false, bridge::Json::error_handler_t::replace);
    std::string script = "window.__TAVRO_EVENTS__ && window.__TAVRO_EVENTS__.deliver(" + json + ");";
#ifdef TAVRO_TEST_BUILD
    // The end-to-end tests see every batch too, beside the page's own delivery.
    script = "window.__TAVRO_E2E_SINK__ && window.__TAVRO_E2E_SINK__(" + json + ");" + script;
#endif
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell
