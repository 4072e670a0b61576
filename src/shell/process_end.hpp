#pragma once

#include <gtk/gtk.h>

namespace shell {

// Beside the window's own close and destroy, the other ways out of the process remove the temporary
// files of downloads under way too (platform::end_process): the window's destruction by another X
// client, SIGTERM, SIGINT and SIGHUP, and the loss of the display. Call once, with the realized
// main window, on the main thread.
void end_with_the_window(GtkWidget* window);

}  // namespace shell
