#include "shell/window_shell.hpp"

#include <unistd.h>

#include <gtk/gtk.h>

namespace shell {

struct WindowShell::Impl {};

WindowShell::WindowShell() : impl_(std::make_unique<Impl>()) {}
WindowShell::~WindowShell() = default;

void WindowShell::emit(std::string_view, bridge::Json) {}

bridge::Error WindowShell::run(bridge::Dispatcher&) {
    if (!gtk_init_check(nullptr, nullptr))
        return bridge::Error("Failed to run the application", {"cannot open the display"});
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tavro");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    // Closing the window ends the process at once; workers may still be running.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { _exit(0); }), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    _exit(0);
}

}  // namespace shell
