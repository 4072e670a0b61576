#include "shell/window_shell.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../../config/identity.hpp"
#include "platform/exit_removals.hpp"
#include "platform/wipe.hpp"
#include "shell/asset_lookup.hpp"
#include "shell/context_menu.hpp"
#include "shell/page_channel_frame.hpp"
#include "shell/process_end.hpp"
#include "shell/shell_core.hpp"

namespace shell {

namespace {

// $XDG_<name> when absolute, else $HOME/<fallback>; the web view keeps its own data there.
std::string xdg_folder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::filesystem::path base;
    if (value && value[0] == '/') {
        base = value;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && home[0] == '/' ? home : g_get_home_dir()) / fallback;
    }
    return (base / config::identifier).string();
}

constexpr std::string_view window_label_script = "window.__TAVRO_WINDOW_LABEL__ = \"main\";";

// One call of the page; answered now or later, always on this (the main) thread.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto& core = *static_cast<ShellCore*>(data);
    auto call = std::make_shared<PendingCall>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        call->reject("invalid call");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    // The call may carry secrets; the bridge wipes its own copy once it has read it.
    if (text) platform::wipe_bytes(text, message.size());
    g_free(text);
    // No exception may cross into WebKit. The message comes on the thread that starts loads, so a
    // message an old document posted after a load began counts as the new one's: WebKit does not
    // say which document posted it. The page channel, which the page uses when it has it, knows.
    try {
        core.on_page_call(std::move(message), call, core.dispatcher->current_page());
    } catch (const std::exception& e) {
        call->answer(bridge::Answer::fail(std::string("internal error: ") + e.what()));
    }
    return TRUE;
}

// A page loaded again (after a reload, or in a new web process) finds nothing of the old one. The
// reset is asked for as the load starts: the new document, which the asset scheme serves on this
// thread afterwards, cannot call before that, and the dispatcher holds its calls until the reset
// has ended. A web process that dies leaves a blank view: the page is loaded again in it.
void watch_page_loads(ShellCore& core, WebKitWebView* view) {
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_STARTED)
                             static_cast<ShellCore*>(data)->dispatcher->reset_page();
                     }),
                     &core);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                         webkit_web_view_load_uri(v, std::string(page_entry).c_str());
                     }),
                     nullptr);
}

// The folder of the program's web-process extension, beside the program itself.
std::string extension_folder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return (program.parent_path() / page_channel::extension_folder).string();
}

WebKitWebView* make_view(ShellCore& core) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavro", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tavro", G_CALLBACK(on_script_message),
                     &core);
    WebKitUserScript* label =
        webkit_user_script_new(std::string(window_label_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, label);
    webkit_user_script_unref(label);

    bool automation = false;
#ifdef TAVRO_TEST_BUILD
    automation = e2e::automation_requested();
#endif
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.context,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "user-message-received",
                     G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                         return static_cast<ShellCore*>(data)->open_channel(message) ? TRUE : FALSE;
                     }),
                     &core);
    // Every call reads this flag, on whichever thread it arrives.
    g_signal_connect(view, "notify::uri", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer data) {
                         const char* uri = webkit_web_view_get_uri(v);
                         static_cast<ShellCore*>(data)->page_shown =
                             uri != nullptr && is_page_origin_uri(uri);
                     }),
                     &core);
    // The page draws text and form controls: GPU compositing buys it nothing and, where only a
    // software GL exists, costs about 2.5 s of start-up and 120 MiB.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // No second web view is ever created.
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
        nullptr);
    // No menu entry navigates or reloads; the page is loaded again only as below.
    filter_context_menus(view);
    watch_page_loads(core, view);
    return view;
}

}  // namespace

struct WindowShell::Impl {
    ShellCore core;
};

WindowShell::WindowShell() : impl_(std::make_unique<Impl>()) {}
WindowShell::~WindowShell() = default;

void WindowShell::emit(std::string_view event, bridge::Json payload) {
    impl_->core.emit(event, std::move(payload));
}

base::Error WindowShell::run(bridge::Dispatcher& dispatcher) {
    if (!gtk_init_check(nullptr, nullptr))
        return base::Error("Failed to run the application", {"cannot open the display"});
    auto table = PlatformAccessTable::resolve(permission_catalogue(), main_capability());
    if (!table) return table.error().wrap("Failed to run the application");

    ShellCore& core = impl_->core;
    core.dispatcher = &dispatcher;
    core.table = std::move(table).value();

    const std::string data_dir = xdg_folder("XDG_DATA_HOME", ".local/share");
    const std::string cache_dir = xdg_folder("XDG_CACHE_HOME", ".cache");
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    core.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_page_scheme(core.context);
    // The page channel's other end lives in the web process; without the extension, the page
    // calls through WebKit's script messages.
    if (const std::string folder = extension_folder(); !folder.empty())
        webkit_web_context_set_web_extensions_directory(core.context, folder.c_str());
#ifdef TAVRO_TEST_BUILD
    webkit_web_context_set_automation_allowed(core.context, TRUE);
#endif

    core.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(core.window);
    gtk_window_set_title(window, std::string(config::main_window_title).c_str());
    gtk_window_set_default_size(window, config::main_window_width, config::main_window_height);
    GdkGeometry smallest{};
    smallest.min_width = config::main_window_min_width;
    smallest.min_height = config::main_window_min_height;
    gtk_window_set_geometry_hints(window, nullptr, &smallest, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_role(window, std::string(config::main_window_label).c_str());
    GdkPixbuf* icon = default_window_icon();
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    // Closing the window ends the process at once; workers may still be running. Temporary files
    // of downloads under way go with it.
    g_signal_connect(core.window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer) { platform::end_process(0); }), nullptr);

    core.view = make_view(core);
    guard_navigation(core);
    core.drop = std::make_unique<FileDrop>(
        [&core](std::string_view event, bridge::Json payload) { core.emit(event, std::move(payload)); });
    core.drop->attach(core.window, core.view);
#ifdef TAVRO_TEST_BUILD
    e2e::attach(core);
#endif
    gtk_container_add(GTK_CONTAINER(core.window), GTK_WIDGET(core.view));
    webkit_web_view_load_uri(core.view, std::string(page_entry).c_str());
    gtk_widget_show_all(core.window);
    end_with_the_window(core.window);
    gtk_widget_grab_focus(GTK_WIDGET(core.view));
    gtk_main();
    platform::end_process(0);
}

}  // namespace shell
