#include "shell/process_end.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <signal.h>

#include <atomic>

#include "platform/exit_removals.hpp"

// Xlib's header for extensions, the one that declares XESetWireToEvent; it defines min and max
// as macros, so it comes last.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace shell {

namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

WireToEvent xlib_destroy_notify = nullptr;
XIOErrorHandler gdk_io_error = nullptr;
std::atomic<Window> watched_window{0};

// Xlib turns each event into its XEvent as it reads it, in the order the server sent them. A
// window destroyed by another client (xdotool windowclose) is gone from the server before GTK
// sees the event: WebKit then asks the server about it, and GDK ends the process on the X error
// (with _exit, so nothing of ours would run). The destroy comes before any such error, so it ends
// the process here first, as the window's own destroy does.
Bool on_destroy_notify(Display* display, XEvent* event, xEvent* wire) {
    const Bool kept = xlib_destroy_notify(display, event, wire);
    if (event->type == DestroyNotify && event->xdestroywindow.window == watched_window.load())
        platform::end_process(0);
    return kept;
}

// The display has gone: GDK's handler says so and ends the process; the files go first.
int on_io_error(Display* display) {
    platform::remove_registered_files();
    return gdk_io_error(display);
}

gboolean on_stop_signal(gpointer signal) {
    platform::end_process(128 + GPOINTER_TO_INT(signal));
}

}  // namespace

void end_with_the_window(GtkWidget* window) {
    // Handled on the main loop, where ending is safe whatever the workers do.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal, on_stop_signal, GINT_TO_POINTER(signal));

    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* own = gtk_widget_get_window(window);
    if (!GDK_IS_X11_DISPLAY(display) || own == nullptr) return;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    watched_window = GDK_WINDOW_XID(own);
    xlib_destroy_notify = XESetWireToEvent(xdisplay, DestroyNotify, on_destroy_notify);
    gdk_io_error = XSetIOErrorHandler(on_io_error);
}

}  // namespace shell
