// The test build only (tavro-e2e): WebKit automation for WebKitWebDriver, scripted answers for the
// native dialogs and WebKit's file chooser, a hook that feeds a file drop through the native drop
// path, and a log of every load outside the program's origin, of the page's loads, of the web
// process's end and of every context menu. The shipped program has none of it.

#ifdef TAVRO_TEST_BUILD

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "../../config/identity.hpp"
#include "shell/asset_lookup.hpp"
#include "shell/shell_core.hpp"

namespace shell::e2e {

namespace {

using bridge::Answer;
using bridge::Json;

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Loads that stay inside the page (its own origin, inline data) are not logged.
bool inside_page(std::string_view uri) {
    return is_page_origin_uri(uri) || uri.starts_with("data:") ||
           uri.starts_with("blob:tavro://localhost/") || uri == "about:blank";
}

std::vector<std::string> paths_arg(const Json& args) {
    std::vector<std::string> paths;
    if (args.is_object() && args.contains("paths") && args["paths"].is_array())
        for (const Json& p : args["paths"])
            if (p.is_string()) paths.push_back(p.get<std::string>());
    return paths;
}

double number_arg(const Json& args, const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_number() ? args[key].get<double>() : 0.0;
}

GtkWidget* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto& core = *static_cast<ShellCore*>(data);
    static bool handed_out = false;
    // The session drives our one main view; it never gets a second one.
    if (handed_out || !webkit_web_view_is_controlled_by_automation(core.view)) return nullptr;
    handed_out = true;
    return GTK_WIDGET(core.view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::product_name).c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

void on_load_started(WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri && !inside_page(uri)) log({{"kind", "load"}, {"uri", uri}});
}

gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    Json details = {{"multiple", webkit_file_chooser_request_get_select_multiple(request) != FALSE}};
    Answer answer;
    if (!scripted_answer("file-chooser", details, answer)) return FALSE;
    if (!answer.ok || !answer.value.is_array()) {
        webkit_file_chooser_request_cancel(request);
        return TRUE;
    }
    std::vector<std::string> files;
    for (const Json& f : answer.value)
        if (f.is_string()) files.push_back(f.get<std::string>());
    std::vector<const gchar*> list;
    for (const std::string& f : files) list.push_back(f.c_str());
    list.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, list.data());
    return TRUE;
}

Json menu_actions(WebKitContextMenu* menu) {
    Json actions = Json::array();
    for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(at->data);
        actions.push_back(webkit_context_menu_item_is_separator(item)
                              ? -1
                              : static_cast<int>(webkit_context_menu_item_get_stock_action(item)));
    }
    return actions;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_FINISHED) log({{"kind", "page-loaded"}, {"uri", uri ? uri : ""}});
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    log({{"kind", "web-process-terminated"}, {"reason", static_cast<int>(reason)}});
}

// Every context menu WebKit builds, before the program's own handler has seen it.
gboolean on_context_menu_emitted(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count >= 2)
        log({{"kind", "context-menu-offered"},
             {"actions", menu_actions(WEBKIT_CONTEXT_MENU(g_value_get_object(&values[1])))}});
    return TRUE;
}

// The menu the program leaves, if any: logged, and not opened, so that no popup holds the pointer.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    log({{"kind", "context-menu-shown"}, {"actions", menu_actions(menu)}});
    return TRUE;
}

}  // namespace

bool automation_requested() {
    const std::string cmdline = read_all("/proc/self/cmdline");
    for (std::size_t start = 0; start < cmdline.size();) {
        const std::size_t end = cmdline.find('\0', start);
        if (cmdline.compare(start, end - start, "--automation") == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

void attach(ShellCore& core) {
    g_signal_connect(core.context, "automation-started", G_CALLBACK(on_automation_started), &core);
    g_signal_connect(core.view, "resource-load-started", G_CALLBACK(on_load_started), nullptr);
    g_signal_connect(core.view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
    g_signal_connect(core.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(core.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    g_signal_add_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0,
                               on_context_menu_emitted, nullptr, nullptr);
    g_signal_connect(core.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    log({{"kind", "start"}, {"automation", automation_requested()}});
}

void log(Json line) {
    const char* path = std::getenv("TAVRO_E2E_LOG");
    if (!path || !*path) return;
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// The script is a JSON array of {"dialog": "open" | "save" | "confirm" | "file-chooser",
// "answer": ...}; each dialog takes the first entry and the rest is written back, so a test may
// also append answers while the program runs.
bool scripted_answer(std::string_view dialog, const Json& details, Answer& out) {
    const char* path = std::getenv("TAVRO_E2E_DIALOG_SCRIPT");
    if (!path || !*path) return false;
    log({{"kind", "dialog"}, {"dialog", dialog}, {"details", details}});
    Json script = Json::parse(read_all(path), nullptr, false);
    if (!script.is_array() || script.empty()) {
        out = Answer::fail("e2e: no scripted answer for the " + std::string(dialog) + " dialog");
        return true;
    }
    Json entry = script.front();
    script.erase(script.begin());
    std::ofstream(path, std::ios::trunc) << script.dump();
    if (!entry.is_object() || entry.value("dialog", "") != dialog) {
        out = Answer::fail("e2e: the next scripted answer is not for the " + std::string(dialog) + " dialog");
        return true;
    }
    out = Answer::of(entry.contains("answer") ? entry["answer"] : Json(nullptr));
    return true;
}

// "e2e:drop" {paths, x, y}: enter, over, then GTK's leave-before-drop and the drop, through the
// same native path as a real drag. "e2e:drag-away" {paths, x, y}: enter, over and a real leave.
bool hook_command(ShellCore& core, std::string_view name, const Json& args, Reply& reply) {
    if (name != "e2e:drop" && name != "e2e:drag-away") return false;
    const std::vector<std::string> paths = paths_arg(args);
    const double x = number_arg(args, "x"), y = number_arg(args, "y");
    core.drop->entered(paths, x, y);
    core.drop->moved(x, y);
    core.drop->left();
    if (name == "e2e:drop") core.drop->dropped(paths, x, y);
    reply(Answer::null());
    return true;
}

}  // namespace shell::e2e

#endif
