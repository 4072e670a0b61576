// The page <-> back end transport: calls through the script message handler "tavro", answers as
// one JSON envelope text, events in batches through window.__TAVRO_EVENTS__.deliver.

#include <optional>
#include <string>
#include <utility>

#include "../../config/identity.hpp"
#include "shell/asset_lookup.hpp"
#include "shell/page_call.hpp"
#include "shell/shell_core.hpp"

namespace shell {

namespace {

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

void PendingCall::answer(const bridge::Answer& answer) {
    answer_text(answer.envelope());
}

void PendingCall::answer_text(const std::string& text) {
    if (!reply_) return;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    release();
}

void PendingCall::reject(std::string_view message) {
    if (!reply_) return;
    webkit_script_message_reply_return_error_message(reply_, std::string(message).c_str());
    release();
}

bool ShellCore::own_page_shown() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && is_page_origin_uri(uri);
}

void ShellCore::on_page_call(std::string message, std::shared_ptr<PendingCall> call) {
    // Only the name is read here: a call of megabytes must not hold up the window.
    auto parsed = split_page_call(std::move(message));
    if (!parsed) {
        call->reject(bridge::invalid_call_text);
        return;
    }
    const std::string& name = parsed->name;

    // WebKit does not tell which frame posted; the label script and our own origin exist only in
    // the top frame (no frame may load anything: frame-src 'none' and the navigation guard).
    const Caller caller{config::main_window_label, config::main_window_label, own_page_shown()};
    Reply reply = [call](bridge::Answer answer) { call->answer(answer); };
#ifdef TAVRO_TEST_BUILD
    if (caller.own_page && name.starts_with("e2e:")) {
        const auto args = read_own_args(parsed->args);
        if (!args) return call->reject(bridge::invalid_call_text);
        if (e2e::hook_command(*this, name, *args, reply)) return;
    }
#endif
    switch (table.check(name, caller)) {
        case Route::refused:
            reply(bridge::Answer::fail(not_allowed_text(name)));
            return;
        case Route::admitted: {
            const auto args = read_own_args(parsed->args);
            if (!args) return call->reject(bridge::invalid_call_text);
            platform_command(name, *args, std::move(reply));
            return;
        }
        case Route::program_command:
            break;
    }
    if (!caller.own_page) {
        call->reject("calls are accepted only from the program's own page");
        return;
    }
    // The responder may run on any thread, with the answer already encoded there; the main thread
    // only hands the text to the page.
    bridge::TextResponder respond = [call](std::string text) {
        post_to_main([call, text = std::move(text)] { call->answer_text(text); });
    };
    if (!dispatcher->dispatch_command(name, std::move(parsed->args), std::move(respond)))
        call->answer(bridge::Answer::fail(bridge::command_not_found_text(name)));
}

void ShellCore::emit(std::string_view event, bridge::Json payload) {
    bool schedule = false;
    {
        const std::lock_guard lock(events_mutex);
        queued_events.emplace_back(std::string(event), std::move(payload));
        schedule = !std::exchange(flush_scheduled, true);
    }
    if (schedule) post_to_main([this] { flush_events(); });
}

void ShellCore::flush_events() {
    std::vector<std::pair<std::string, bridge::Json>> events;
    {
        const std::lock_guard lock(events_mutex);
        events.swap(queued_events);
        flush_scheduled = false;
    }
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
