// Files dragged from the desktop onto the window reach the page as four events. The window, not
// the web view, is the drop target: WebKit's own drop handling is removed, so a drop never
// navigates the view.

#include <string>

#include "shell/dialog_paths.hpp"
#include "shell/shell_core.hpp"

namespace shell {

namespace {

constexpr const char* uri_list_target = "text/uri-list";

bridge::Json position_json(double x, double y) {
    return {{"x", x}, {"y", y}};
}

bridge::Json paths_json(const std::vector<std::string>& paths) {
    bridge::Json list = bridge::Json::array();
    for (const std::string& p : paths) list.push_back(p);
    return list;
}

FileDrop& of(gpointer data) {
    return *static_cast<FileDrop*>(data);
}

}  // namespace

// The handlers keep a bare pointer to this object, so it must outlive the window's signal
// connections.
void FileDrop::attach(GtkWidget* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
    gtk_drag_dest_unset(GTK_WIDGET(view));
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>(uri_list_target), 0, 0}};
    // With no defaults GTK answers nothing by itself: on_motion has to report the drag status, and
    // on_drop and on_data have to fetch the data and finish the drag.
    gtk_drag_dest_set(window, GtkDestDefaults(0), targets, 1, GDK_ACTION_COPY);
    g_signal_connect(window, "drag-motion",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint time, gpointer d) {
                         return of(d).on_motion(c, x, y, time);
                     }),
                     this);
    g_signal_connect(window, "drag-leave",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, guint, gpointer d) { of(d).on_leave(c); }),
                     this);
    g_signal_connect(window, "drag-drop",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint time, gpointer d) {
                         return of(d).on_drop(c, x, y, time);
                     }),
                     this);
    g_signal_connect(window, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint, gint, GtkSelectionData* data, guint,
                                    guint time, gpointer d) { of(d).on_data(c, data, time); }),
                     this);
}

// Window coordinates become the view's, then CSS pixels: at zoom 2, a point 300 pixels into the
// view is 150 for the page.
std::pair<double, double> FileDrop::page_position(int x, int y) const {
    int vx = x, vy = y;
    gtk_widget_translate_coordinates(window_, GTK_WIDGET(view_), x, y, &vx, &vy);
    const double zoom = webkit_web_view_get_zoom_level(view_);
    return {vx / zoom, vy / zoom};
}

void FileDrop::entered(const std::vector<std::string>& paths, double x, double y) {
    emit_("tavro://drag-enter", {{"paths", paths_json(paths)}, {"position", position_json(x, y)}});
}

void FileDrop::moved(double x, double y) {
    emit_("tavro://drag-over", {{"position", position_json(x, y)}});
}

// GTK also sends drag-leave just before drag-drop, and the two look alike at this point. The event
// therefore waits for an idle callback, which a drop turns into a no-op by clearing
// leave_pending_; the flag also keeps a second callback from being queued.
void FileDrop::left() {
    if (leave_pending_) return;
    leave_pending_ = true;
    g_idle_add(
        [](gpointer d) -> gboolean {
            of(d).flush_leave();
            return G_SOURCE_REMOVE;
        },
        this);
}

void FileDrop::flush_leave() {
    if (!leave_pending_) return;  // a drop came right after it
    leave_pending_ = false;
    emit_("tavro://drag-leave", nullptr);
}

void FileDrop::dropped(const std::vector<std::string>& paths, double x, double y) {
    leave_pending_ = false;
    emit_("tavro://drag-drop", {{"paths", paths_json(paths)}, {"position", position_json(x, y)}});
}

// The first motion of a drag only asks for its data; drag-enter follows from on_data once the
// paths are there. Until then motions just update last_position_, so the page gets no drag-over
// ahead of its drag-enter.
gboolean FileDrop::on_motion(GdkDragContext* context, int x, int y, guint time) {
    last_position_ = page_position(x, y);
    if (context != context_) {
        // A new drag: the enter event needs the paths, which come with the data.
        context_ = context;
        entered_ = false;
        drop_pending_ = false;
        awaiting_enter_data_ = true;
        gtk_drag_get_data(window_, context, gdk_atom_intern_static_string(uri_list_target), time);
    } else if (entered_) {
        moved(last_position_.first, last_position_.second);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

// The page hears of a leave only if it was told of the enter. Clearing context_ makes a return of
// the same drag count as a new one, with a fresh enter.
void FileDrop::on_leave(GdkDragContext*) {
    const bool was_entered = entered_;
    context_ = nullptr;
    entered_ = false;
    awaiting_enter_data_ = false;
    if (was_entered) left();
}

gboolean FileDrop::on_drop(GdkDragContext* context, int x, int y, guint time) {
    last_position_ = page_position(x, y);
    // Cleared here and not only in dropped(): the data may arrive later than the idle callback,
    // which would otherwise send a drag-leave before the drop.
    leave_pending_ = false;
    context_ = context;
    drop_pending_ = true;
    gtk_drag_get_data(window_, context, gdk_atom_intern_static_string(uri_list_target), time);
    return TRUE;
}

// Serves both requests, the one from on_motion and the one from on_drop; the flags tell which is
// being answered. Missing or empty data counts as an empty path list.
void FileDrop::on_data(GdkDragContext* context, GtkSelectionData* data, guint time) {
    const guchar* raw = gtk_selection_data_get_data(data);
    const gint length = gtk_selection_data_get_length(data);
    const std::vector<std::string> paths = raw && length > 0
                                               ? local_paths_of_uri_list(std::string_view(
                                                     reinterpret_cast<const char*>(raw), std::size_t(length)))
                                               : std::vector<std::string>();
    // Checked first, since a drop outranks an enter that is still waiting. The state is reset
    // before the event goes out, so the next motion starts a new drag.
    if (drop_pending_) {
        drop_pending_ = false;
        context_ = nullptr;
        entered_ = false;
        dropped(paths, last_position_.first, last_position_.second);
        // Success is reported only if a local path was found. The FALSE tells the source not to
        // delete its data, as this is a copy.
        gtk_drag_finish(context, !paths.empty(), FALSE, time);
        return;
    }
    // Data that comes after the drag has left, or for an earlier drag, is ignored.
    if (awaiting_enter_data_ && context == context_) {
        awaiting_enter_data_ = false;
        entered_ = true;
        entered(paths, last_position_.first, last_position_.second);
    }
}

}  // namespace shell
