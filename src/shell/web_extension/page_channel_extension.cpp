// The program's extension in WebKit's web process: the page channel's other end. It asks the web
// view for the channel's socket, gives the page's main frame one function, __TAVRO_CHANNEL__
// (message, reply), and hands each message to the program and each answer to its reply, on the web
// process's own main loop. Without the socket (refused, or the program gone) the function answers
// false and the page calls through WebKit's script messages instead.

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/context_menu_mark.hpp"
#include "shell/page_channel_frame.hpp"
#include "shell/page_origin.hpp"

namespace {

namespace frame = shell::page_channel;

constexpr std::size_t read_piece = 256 * 1024;
constexpr std::string_view gone_answer = R"({"ok":false,"error":"the program's page channel has closed"})";

class Channel {
public:
    // From the page: false when the channel is gone (the page then uses the script messages).
    bool call(const char* message, JSCValue* reply) {
        const std::string_view text = message ? message : "";
        if (broken_ || !jsc_value_is_function(reply) || text.size() > frame::max_call_bytes) return false;
        std::uint32_t id = next_id_++;
        if (id == frame::new_document_id) id = next_id_++;
        waiting_.emplace(id, JSC_VALUE(g_object_ref(reply)));
        std::string bytes(frame::head_bytes, '\0');
        frame::write_head({id, static_cast<std::uint32_t>(text.size())}, bytes.data());
        bytes.append(text);
        outgoing_.push_back(std::move(bytes));
        if (fd_ >= 0) flush();
        return true;
    }

    void connect(int fd) {
        fd_ = fd;
        g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Channel::on_readable,
                      this);
        flush();
    }

    // The channel will never carry anything: calls waiting and to come are answered so.
    void end() {
        broken_ = true;
        outgoing_.clear();
        auto waiting = std::move(waiting_);
        for (auto& [id, reply] : waiting) deliver(reply, std::string(gone_answer));
    }

    // A new document in the main frame: the calls of the old one are answered to no one. Its
    // context is kept: JSC's wrapper of it would otherwise be made anew at every call and answer.
    // The program is told in order with the calls, so it counts each call as its own document's.
    void new_document(JSCContext* context) {
        for (auto& [id, reply] : waiting_) g_object_unref(reply);
        waiting_.clear();
        if (!broken_) {
            std::string marker(frame::head_bytes, '\0');
            frame::write_head({frame::new_document_id, 0}, marker.data());
            outgoing_.push_back(std::move(marker));
            if (fd_ >= 0) flush();
        }
        if (context_) g_object_unref(context_);
        context_ = context ? JSC_CONTEXT(g_object_ref(context)) : nullptr;
    }

private:
    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        return static_cast<Channel*>(data)->read() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
    static gboolean on_writable(gint, GIOCondition, gpointer data) {
        auto& channel = *static_cast<Channel*>(data);
        channel.write_watch_ = 0;
        channel.flush();
        return G_SOURCE_REMOVE;
    }

    static void deliver(JSCValue* reply, const std::string& text) {
        JSCValue* result = jsc_value_function_call(reply, G_TYPE_STRING, text.c_str(), G_TYPE_NONE);
        if (result) g_object_unref(result);
        jsc_context_clear_exception(jsc_value_get_context(reply));
        g_object_unref(reply);
    }

    // Writes what the socket takes, never waiting: the rest when it is writable again.
    void flush() {
        while (!outgoing_.empty()) {
            const std::string& bytes = outgoing_.front();
            const ssize_t n =
                ::send(fd_, bytes.data() + sent_, bytes.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (write_watch_ == 0)
                    write_watch_ = g_unix_fd_add(fd_, G_IO_OUT, &Channel::on_writable, this);
                return;
            }
            if (n < 0) return end();
            sent_ += static_cast<std::size_t>(n);
            if (sent_ == bytes.size()) {
                outgoing_.pop_front();
                sent_ = 0;
            }
        }
    }

    bool read() {
        const ssize_t n = ::recv(fd_, piece_.get(), read_piece, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) {
            end();
            return false;
        }
        incoming_.append(piece_.get(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            const auto head = frame::read_head(std::string_view(incoming_).substr(start));
            if (!head || incoming_.size() - start - frame::head_bytes < head->length) break;
            const std::size_t body = start + frame::head_bytes;
            const auto found = waiting_.find(head->id);
            if (found != waiting_.end()) {
                JSCValue* reply = found->second;
                waiting_.erase(found);
                deliver(reply, incoming_.substr(body, head->length));
            }
            start = body + head->length;
        }
        incoming_.erase(0, start);
        return true;
    }

    JSCContext* context_ = nullptr;
    int fd_ = -1;
    bool broken_ = false;
    std::uint32_t next_id_ = 1;
    std::map<std::uint32_t, JSCValue*> waiting_;
    std::deque<std::string> outgoing_;
    std::size_t sent_ = 0;  // of outgoing_.front()
    guint write_watch_ = 0;
    std::string incoming_;
    std::unique_ptr<char[]> piece_ = std::make_unique<char[]>(read_piece);
};

Channel channel;

gboolean call_from_page(const char* message, JSCValue* reply, gpointer) {
    return channel.call(message, reply) ? TRUE : FALSE;
}

void on_channel_answer(GObject* page, GAsyncResult* result, gpointer) {
    WebKitUserMessage* answer =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
    GUnixFDList* fds = answer ? webkit_user_message_get_fd_list(answer) : nullptr;
    const int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    if (fd >= 0) {
        channel.connect(fd);
    } else {
        channel.end();
    }
    if (answer) g_object_unref(answer);
}

// Whether the DOM node (a JS value) stands inside one of the page's terminals.
bool inside_terminal(JSCValue* node) {
    JSCValue* element = node;
    g_object_ref(element);
    // A text node has no closest(): its element has.
    JSCValue* type = jsc_value_object_get_property(node, "nodeType");
    if (jsc_value_is_number(type) && jsc_value_to_int32(type) != 1) {
        g_object_unref(element);
        element = jsc_value_object_get_property(node, "parentElement");
    }
    g_object_unref(type);
    bool inside = false;
    if (jsc_value_is_object(element)) {
        JSCValue* found = jsc_value_object_invoke_method(
            element, "closest", G_TYPE_STRING, shell::context_menu_mark::terminal_selector, G_TYPE_NONE);
        inside = found != nullptr && jsc_value_is_object(found);
        if (found) g_object_unref(found);
    }
    jsc_context_clear_exception(jsc_value_get_context(node));
    g_object_unref(element);
    return inside;
}

// A menu opened over a terminal is marked, so that the window offers there only what a terminal
// does. The page's own world: the extension adds no world of its own.
gboolean on_context_menu(WebKitWebPage*, WebKitContextMenu* menu, WebKitWebHitTestResult* hit, gpointer) {
    JSCValue* node = webkit_web_hit_test_result_get_js_node(hit, webkit_script_world_get_default());
    if (node == nullptr) return FALSE;
    if (inside_terminal(node))
        webkit_context_menu_set_user_data(menu, g_variant_new_string(shell::context_menu_mark::terminal));
    g_object_unref(node);
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(frame::handshake_name, nullptr),
                                         nullptr, on_channel_answer, nullptr);
}

// Only the main frame showing the program's own origin gets the function, in the page's own world.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    const char* uri = webkit_frame_get_uri(frame);
    if (uri == nullptr || !shell::is_page_origin_uri(uri)) {
        channel.new_document(nullptr);
        return;
    }
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    channel.new_document(context);
    JSCValue* function =
        jsc_value_new_function(context, frame::page_function, G_CALLBACK(call_from_page), nullptr, nullptr,
                               G_TYPE_BOOLEAN, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
    jsc_context_set_value(context, frame::page_function, function);
    g_object_unref(function);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
