// The platform commands the access table admits. Only what the page needs works (events,
// dialogs, the opener within its scope) plus the simple queries; the rest answers that it is not
// supported here.

#include <filesystem>
#include <string>
#include <unordered_map>

#include "../../config/identity.hpp"
#include "shell/shell_core.hpp"

namespace shell {

namespace {

using bridge::Answer;
using bridge::Json;
namespace fs = std::filesystem;

// An absent key, a value of another type and an empty string all come out as empty; callers that
// must tell them apart ask has_text() first.
std::string text_arg(const Json& args, const char* key) {
    if (!args.is_object()) return {};
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Answer missing(const char* key) {
    return Answer::fail(std::string("missing or invalid argument ") + key);
}

bool has_text(const Json& args, const char* key) {
    // The order matters: operator[] on a const Json is undefined for a key that is not there, so
    // contains() has to come first.
    return args.is_object() && args.contains(key) && args[key].is_string();
}

// ---- path: plain string forms over POSIX paths.

Answer path_command(std::string_view command, const Json& args) {
    // "join" starts from nothing and "resolve" from the working directory: ["a", "../b"] gives "b"
    // for the first and "/home/u/b" for the second when that directory is /home/u. An absolute
    // part replaces all that came before it, as operator/= of std::filesystem does.
    if (command == "join" || command == "resolve") {
        if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array())
            return missing("paths");
        fs::path out = command == "resolve" ? fs::current_path() : fs::path();
        for (const Json& p : args["paths"]) {
            if (!p.is_string()) return missing("paths");
            out /= p.get<std::string>();
        }
        // Normalising is purely textual: ".." is folded without asking the file system, so
        // symbolic links are not followed and the path need not exist.
        return Answer::of(out.lexically_normal().string());
    }
    if (command == "resolve_directory") {
        // Directories by name, joined with the optional path.
        static const std::unordered_map<std::string_view, const gchar* (*)()> dirs = {
            {"home", g_get_home_dir},        {"config", g_get_user_config_dir}, {"data", g_get_user_data_dir},
            {"cache", g_get_user_cache_dir}, {"temp", g_get_tmp_dir},
        };
        const std::string which = text_arg(args, "directory");
        const auto it = dirs.find(which);
        if (it == dirs.end()) return Answer::fail("unknown directory " + which);
        fs::path out = it->second();
        if (has_text(args, "path")) out /= text_arg(args, "path");
        return Answer::of(out.lexically_normal().string());
    }
    // The remaining commands work on one path, so its absence is answered before the command's
    // name is looked at.
    if (!has_text(args, "path")) return missing("path");
    const fs::path path = text_arg(args, "path");
    if (command == "basename") {
        // "/a/b.txt" with ext ".txt" gives "b". A name that is nothing but the suffix stays whole,
        // hence the strict size comparison below.
        std::string name = path.filename().string();
        const std::string ext = text_arg(args, "ext");
        if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext))
            name.resize(name.size() - ext.size());
        return Answer::of(name);
    }
    if (command == "dirname") return Answer::of(path.parent_path().string());
    if (command == "extname") {
        const std::string ext = path.extension().string();
        // The dot is dropped: "a.tar.gz" gives "gz". An empty extension is returned as it is,
        // since substr(1) would throw on it; a name like ".profile" has none.
        return Answer::of(ext.empty() ? ext : ext.substr(1));
    }
    if (command == "normalize") return Answer::of(path.lexically_normal().string());
    if (command == "is_absolute") return Answer::of(path.is_absolute());
    return Answer::fail(std::string(not_supported_text));
}

Json size_json(int width, int height) {
    // nlohmann::json reads a braced list of pairs that each begin with a string as an object, here
    // with two members.
    return {{"width", width}, {"height", height}};
}

Json position_json(int x, int y) {
    return {{"x", x}, {"y", y}};
}

Json monitor_json(GdkMonitor* monitor) {
    // GDK gives no monitor in some cases, for example when no primary one is set; the page then
    // gets a JSON null.
    if (!monitor) return nullptr;
    GdkRectangle r;
    // GDK reports geometry in application pixels, hence the multiplication below: 1920x1080 at
    // scale 2 is answered as 3840x2160.
    gdk_monitor_get_geometry(monitor, &r);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? Json(model) : Json(nullptr)},
            {"size", size_json(r.width * scale, r.height * scale)},
            {"position", position_json(r.x * scale, r.y * scale)},
            {"scaleFactor", scale}};
}

// ---- window: queries (sizes and positions in physical pixels, like the page library expects).

Answer window_command(ShellCore& core, std::string_view command, const Json& args) {
    GtkWindow* window = GTK_WINDOW(core.window);
    // Null until the window is realised. The queries below that need it then answer zeros, null
    // or, through the empty state, false.
    GdkWindow* gdk = gtk_widget_get_window(core.window);
    const int scale = gtk_widget_get_scale_factor(core.window);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    GdkDisplay* display = gtk_widget_get_display(core.window);

    if (command == "title")
        return Answer::of(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
    if (command == "inner_size") {
        // The allocation is the area GTK gave the window's widget; "outer_size" asks GDK for the
        // extents with the window manager's frame instead.
        const int w = gtk_widget_get_allocated_width(core.window),
                  h = gtk_widget_get_allocated_height(core.window);
        return Answer::of(size_json(w * scale, h * scale));
    }
    if (command == "outer_size") {
        if (!gdk) return Answer::of(size_json(0, 0));
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return Answer::of(size_json(frame.width * scale, frame.height * scale));
    }
    if (command == "inner_position" || command == "outer_position") {
        // Both stay 0 when there is no GDK window yet, so the answer keeps its form.
        int x = 0, y = 0;
        if (gdk && command == "inner_position") gdk_window_get_origin(gdk, &x, &y);
        if (gdk && command == "outer_position") {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            x = frame.x, y = frame.y;
        }
        return Answer::of(position_json(x * scale, y * scale));
    }
    if (command == "scale_factor") return Answer::of(static_cast<double>(scale));
    if (command == "is_fullscreen") return Answer::of((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (command == "is_maximized") return Answer::of((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    if (command == "is_minimized") return Answer::of((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    // GTK returns gboolean, which is an int; the comparison makes it a bool, so that the page gets
    // true or false and not a number.
    if (command == "is_focused") return Answer::of(gtk_window_is_active(window) != FALSE);
    if (command == "is_decorated") return Answer::of(gtk_window_get_decorated(window) != FALSE);
    // One property answers both: a window that cannot be resized is reported as not maximizable
    // either.
    if (command == "is_resizable" || command == "is_maximizable")
        return Answer::of(gtk_window_get_resizable(window) != FALSE);
    if (command == "is_minimizable") return Answer::of(true);
    if (command == "is_closable") return Answer::of(gtk_window_get_deletable(window) != FALSE);
    if (command == "is_visible") return Answer::of(gtk_widget_get_visible(core.window) != FALSE);
    if (command == "is_enabled") return Answer::of(gtk_widget_get_sensitive(core.window) != FALSE);
    if (command == "is_always_on_top") return Answer::of((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (command == "theme") {
        gboolean dark = FALSE;
        // Reads GTK's preference for a dark variant, not the name of the theme in use. The closing
        // nullptr ends the variable argument list.
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return Answer::of(dark ? "dark" : "light");
    }
    if (command == "get_all_windows") return Answer::of(Json::array({config::main_window_label}));
    if (command == "internal_toggle_maximize") {
        // The choice rests on the state GDK knows now. The window manager carries the request out
        // later, so "is_maximized" asked straight afterwards may still give the old value.
        if (state & GDK_WINDOW_STATE_MAXIMIZED)
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
        return Answer::null();
    }
    if (command == "current_monitor")
        return Answer::of(gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk))
                              : Json(nullptr));
    if (command == "primary_monitor")
        return Answer::of(monitor_json(gdk_display_get_primary_monitor(display)));
    if (command == "available_monitors") {
        Json list = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return Answer::of(list);
    }
    if (command == "monitor_from_point") {
        if (!args.is_object() || !args.contains("x") || !args.contains("y") || !args["x"].is_number() ||
            !args["y"].is_number())
            return missing("x");
        // The page sends physical pixels and GDK wants application pixels: 3001.7 at scale 2 is
        // cut to 3001 and divided to 1500. The scale is that of the program's window, not of the
        // monitor being looked for.
        const int x = static_cast<int>(args["x"].get<double>()) / scale;
        const int y = static_cast<int>(args["y"].get<double>()) / scale;
        return Answer::of(monitor_json(gdk_display_get_monitor_at_point(display, x, y)));
    }
    if (command == "cursor_position") {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        // The device position comes in application pixels and is scaled up like the window's own
        // positions.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return Answer::of(position_json(x * scale, y * scale));
    }
    return Answer::fail(std::string(not_supported_text));
}

Answer webview_command(ShellCore& core, std::string_view command) {
    GtkWidget* view = GTK_WIDGET(core.view);
    const int scale = gtk_widget_get_scale_factor(view);
    if (command == "get_all_webviews")
        return Answer::of(Json::array(
            {{{"label", config::main_window_label}, {"windowLabel", config::main_window_label}}}));
    if (command == "webview_size")
        return Answer::of(size_json(gtk_widget_get_allocated_width(view) * scale,
                                    gtk_widget_get_allocated_height(view) * scale));
    if (command == "webview_position") {
        int x = 0, y = 0;
        // Expresses the view's top left corner in the window's coordinates: a view 40 application
        // pixels below the top answers y = 80 at scale 2.
        gtk_widget_translate_coordinates(view, core.window, 0, 0, &x, &y);
        return Answer::of(position_json(x * scale, y * scale));
    }
    return Answer::fail(std::string(not_supported_text));
}

Answer app_command(std::string_view command) {
    if (command == "name") return Answer::of(config::package_name);
    if (command == "version") return Answer::of(config::version);
    if (command == "identifier") return Answer::of(config::identifier);
    if (command == "shell_version") return Answer::of(config::shell_version);
    // Linux packages carry no package-kind marker.
    if (command == "bundle_type") return Answer::null();
    return Answer::fail(std::string(not_supported_text));
}

}  // namespace

// Splits the name into family and command and passes the arguments to the family's function:
// "plugin:window|title" gives "window" and "title". Each path either calls `reply` once or moves
// it into the function that will answer, so a new branch must return after doing either. Commands
// of the event and dialog families that match nothing fall through to the last line.
void ShellCore::platform_command(std::string_view name, const Json& args, Reply reply) {
    // name is "plugin:<family>|<command>" (the access table admitted it).
    const std::string_view rest = name.substr(std::string_view("plugin:").size());
    // Without a bar, substr(0, npos) takes the whole rest as the family and the command stays
    // empty.
    const auto bar = rest.find('|');
    const std::string_view family = rest.substr(0, bar);
    const std::string_view command =
        bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);

    if (family == "event") {
        if (command == "listen") {
            // A text found by has_text() also proves that `args` is an object, which the lookups
            // of "handler" below rely on.
            if (!has_text(args, "event")) return reply(missing("event"));
            if (!args.contains("handler") || !args["handler"].is_number_integer())
                return reply(missing("handler"));
            // The id is both the key in `listeners` and the answer, and the page hands it back as
            // "eventId" to unlisten. Counting up keeps the ids of live listeners apart.
            const std::int64_t id = next_listener_id++;
            listeners[id] = Listener{text_arg(args, "event"), args["handler"].get<std::int64_t>()};
            return reply(Answer::of(id));
        }
        if (command == "unlisten") {
            // An id that is missing or already gone is no error: erase() then removes nothing and
            // the answer is still null.
            if (args.is_object() && args.contains("eventId") && args["eventId"].is_number_integer())
                listeners.erase(args["eventId"].get<std::int64_t>());
            return reply(Answer::null());
        }
        // Both names do the same; a target among the arguments is not read.
        if (command == "emit" || command == "emit_to") {
            if (!has_text(args, "event")) return reply(missing("event"));
            emit(text_arg(args, "event"), args.contains("payload") ? args["payload"] : Json(nullptr));
            return reply(Answer::null());
        }
    }
    if (family == "dialog") {
        // The open and save dialogs get the nested "options", or an empty object without them,
        // while the confirm dialog gets the whole arguments.
        const Json options = args.is_object() && args.contains("options") ? args["options"] : Json::object();
        if (command == "open") return dialog_open(options, std::move(reply));
        if (command == "save") return dialog_save(options, std::move(reply));
        if (command == "confirm") return dialog_confirm(args, std::move(reply));
    }
    if (family == "opener") {
        if (command == "open_url") {
            if (!has_text(args, "url")) return reply(missing("url"));
            // A "with" that is present but null counts as not naming a program.
            const bool names_program = args.contains("with") && !args["with"].is_null();
            // The check here tells the access table whether a program was named; open_url() checks
            // the address again, without that knowledge.
            if (base::Status s = table.check_open_url(text_arg(args, "url"), names_program); !s)
                return reply(Answer::fail(s.error()));
            return open_url(text_arg(args, "url"), std::move(reply));
        }
        return reply(Answer::fail(std::string(not_supported_text)));
    }
    if (family == "app") return reply(app_command(command));
    if (family == "path") return reply(path_command(command, args));
    if (family == "window") return reply(window_command(*this, command, args));
    if (family == "webview") return reply(webview_command(*this, command));
    reply(Answer::fail(std::string(not_supported_text)));
}

// Reached from the page's opener command and from links clicked in the view. The second way does
// no check of its own, so the one below must stay.
void ShellCore::open_url(std::string_view url, Reply reply) {
    // A string_view need not end in a NUL, which c_str() below has to provide for GTK.
    const std::string target(url);
    if (base::Status s = table.check_open_url(target, false); !s) return reply(Answer::fail(s.error()));
#ifdef TAVRO_TEST_BUILD
    // The test build records the address instead of starting a browser on the test display.
    e2e::log({{"kind", "open-url"}, {"url", target}});
    return reply(Answer::null());
#else
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(window), target.c_str(), GDK_CURRENT_TIME, &error)) {
        // The text is copied before g_clear_error() frees it.
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return reply(Answer::fail("Failed to open url: " + message));
    }
    reply(Answer::null());
#endif
}

}  // namespace shell
