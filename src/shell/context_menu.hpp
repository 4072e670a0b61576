#pragma once

// The web view's own context menu, cut down to what edits text.

#include <webkit2/webkit2.h>

namespace shell {

// Where a menu was opened: a terminal offers only what a terminal does.
enum class MenuPlace { page, terminal };

// Keeps the entries that edit text where WebKit offers them (cut, copy, paste, delete, select
// all, input methods, emoji, spelling; over a terminal only copy, paste and select all) and
// removes the rest: back, forward, stop, reload, the link, image and media entries, the inspector
// and any other. Separators are kept only between entries. False when nothing is left, so that no
// menu opens.
bool keep_editing_entries(WebKitContextMenu* menu, MenuPlace place = MenuPlace::page);

// The place the web-process extension marked on the menu.
MenuPlace menu_place(WebKitContextMenu* menu);

// Connects the filter to the view's "context-menu" signal.
void filter_context_menus(WebKitWebView* view);

}  // namespace shell
