#pragma once

// The program's identity and its one window, as the window shell shows and answers them.

#include <string_view>

namespace config {

inline constexpr std::string_view product_name = "Tavro";
inline constexpr std::string_view package_name = "Tavro";
inline constexpr std::string_view version = "0.1.0";
// Our own reverse-domain name under the reserved top-level domain "invalid".
inline constexpr std::string_view identifier = "invalid.tavro.client";
// The version of the window shell itself (the shell's own version query).
inline constexpr std::string_view shell_version = "0.1.0";

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view main_window_title = "Tavro";
inline constexpr int main_window_width = 1200;
inline constexpr int main_window_height = 800;
// The smallest window the page's layout holds at: the sidebar, a terminal and its SFTP part with
// the whole toolbar, and every dialog with its buttons in view.
inline constexpr int main_window_min_width = 900;
inline constexpr int main_window_min_height = 600;

}  // namespace config
