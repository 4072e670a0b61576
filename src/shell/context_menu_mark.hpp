#pragma once

// How the web-process extension tells the window where a context menu was opened. Header-only:
// both processes read it.

namespace shell::context_menu_mark {

// The menu's user data (a string) when it was opened over a terminal.
inline constexpr char terminal[] = "terminal";
// The page marks each terminal's container with this attribute.
inline constexpr char terminal_selector[] = "[data-terminal]";

}  // namespace shell::context_menu_mark
