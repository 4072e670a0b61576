/*
 * Trims WebKit's context menu just before it is shown. The signal handler asks where the menu was
 * opened, picks the matching set of stock actions, removes the other entries along with separators
 * left without neighbours, and suppresses the menu if no entry survives.
 */
#include "shell/context_menu.hpp"

#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "shell/context_menu_mark.hpp"

namespace shell {

namespace {

// A list of what is kept, so an action not named here, custom entries included, is removed.
bool edits_text(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        default:
            return false;
    }
}

bool serves_terminal(WebKitContextMenuAction action) {
    return action == WEBKIT_CONTEXT_MENU_ACTION_COPY || action == WEBKIT_CONTEXT_MENU_ACTION_PASTE ||
           action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL;
}

}  // namespace

MenuPlace menu_place(WebKitContextMenu* menu) {
    GVariant* mark = webkit_context_menu_get_user_data(menu);
    // The type is checked before the string is read, since g_variant_get_string expects a string
    // variant. A missing mark or another value means an ordinary page.
    const bool terminal = mark != nullptr && g_variant_is_of_type(mark, G_VARIANT_TYPE_STRING) &&
                          std::strcmp(g_variant_get_string(mark, nullptr), context_menu_mark::terminal) == 0;
    return terminal ? MenuPlace::terminal : MenuPlace::page;
}

bool keep_editing_entries(WebKitContextMenu* menu, MenuPlace place) {
    const auto wanted = place == MenuPlace::terminal ? serves_terminal : edits_text;
    // Decided first, removed after: removing while walking the list would skip entries.
    std::vector<WebKitContextMenuItem*> items;
    for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next)
        items.push_back(static_cast<WebKitContextMenuItem*>(at->data));
    std::vector<bool> keep(items.size(), false);
    // Tells whether an entry was kept since the last separator, which rules out a separator at the
    // top and a second one in a row.
    bool entry_since_separator = false;
    std::optional<std::size_t> separator_due;  // kept once an entry follows it
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (webkit_context_menu_item_is_separator(items[i])) {
            if (entry_since_separator) separator_due = i;
            entry_since_separator = false;
        } else if (wanted(webkit_context_menu_item_get_stock_action(items[i]))) {
            // A separator is confirmed only here, when a kept entry follows it. In Back,
            // separator, Copy, separator, Paste, separator, Reload, the first has no kept entry
            // before it and the last none after it, so Copy, separator, Paste remains.
            if (separator_due) keep[*std::exchange(separator_due, std::nullopt)] = true;
            keep[i] = true;
            entry_since_separator = true;
        }
    }
    bool kept_any = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!keep[i])
            webkit_context_menu_remove(menu, items[i]);
        else
            kept_any = true;
    }
    return kept_any;
}

void filter_context_menus(WebKitWebView* view) {
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean {
                         // For this signal TRUE means handled, so WebKit shows no menu; FALSE lets
                         // it show the trimmed one. The unary plus on the lambda turns it into the
                         // plain function pointer that G_CALLBACK can cast.
                         return keep_editing_entries(menu, menu_place(menu)) ? FALSE : TRUE;
                     }),
                     nullptr);
}

}  // namespace shell
