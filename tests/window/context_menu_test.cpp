/*
 * Checks how a WebKit context menu is cut down in place to its text editing entries, and how the
 * place it was opened over is read from the menu's user data. One helper builds a real menu from a
 * list of actions and the other reads a menu back into such a list, so the cases can be plain rows
 * compared in order. The filtering test passes the place in directly; reading it from a menu is
 * tested apart.
 */
#include "shell/context_menu.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

// A separator in the rows below; WebKit answers no action for one.
constexpr auto separator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
// An item of the program's own, not one of WebKit's.
constexpr auto custom = WEBKIT_CONTEXT_MENU_ACTION_CUSTOM;

// The caller owns the returned menu and must unref it. New items start with a floating reference
// that the menu takes on append, so they are not released here.
WebKitContextMenu* menu_of(std::initializer_list<WebKitContextMenuAction> actions) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (const auto action : actions) {
        // Separators and the program's own entries have constructors of their own, so both are
        // picked out before the stock case.
        if (action == separator) {
            webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
        } else if (action == custom) {
            GSimpleAction* own = g_simple_action_new("own", nullptr);
            webkit_context_menu_append(
                menu, webkit_context_menu_item_new_from_gaction(G_ACTION(own), "Own", nullptr));
            // The item holds its own reference to the action, so the one created here is dropped
            // once the item exists.
            g_object_unref(own);
        } else {
            webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
        }
    }
    return menu;
}

std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuAction> actions;
    // The list and its items still belong to the menu, so nothing is freed after the walk.
    for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(at->data);
        actions.push_back(webkit_context_menu_item_is_separator(item)
                              ? separator
                              : webkit_context_menu_item_get_stock_action(item));
    }
    return actions;
}

// Removing entries can leave separators side by side or at the ends. In the "separators" case,
// dropping go back, reload and stop leaves two separators, paste, three separators, select all,
// two separators; the outer ones go and the three become one.
TEST(ContextMenu, KeepsOnlyTheEntriesThatEditText) {
    using A = WebKitContextMenuAction;
    struct Case {
        const char* name;
        // An initializer_list only refers to its array. That array lives as long as the cases
        // below because each row is initialised in place; a copy of a row that outlived them would
        // dangle.
        std::initializer_list<A> given;  // as WebKit builds the menu
        std::vector<A> left;
        // Rows that name no place are tested as the page. The terminal keeps fewer entries: paste
        // as plain text stays on the page but goes in a terminal, which leaves the "terminal's
        // link" menu empty.
        shell::MenuPlace place = shell::MenuPlace::page;
    };
    const Case cases[] = {
        // Over the sidebar, the header or an empty area: no menu at all.
        {"page",
         {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
          WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
         {}},
        // The terminal's text area and the form fields.
        {"text field",
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          WEBKIT_CONTEXT_MENU_ACTION_DELETE, separator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, separator,
          WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI},
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          WEBKIT_CONTEXT_MENU_ACTION_DELETE, separator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, separator,
          WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI}},
        {"selected text",
         {WEBKIT_CONTEXT_MENU_ACTION_COPY, separator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
        // A link: every entry opens, downloads or names where it goes.
        {"link",
         {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
          WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD},
         {}},
        {"image",
         {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
          WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
          WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD},
         {}},
        // Separators stand only between entries that stay, one at a time.
        {"separators",
         {separator, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, separator, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          separator, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, separator, separator,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, separator, WEBKIT_CONTEXT_MENU_ACTION_STOP, separator},
         {WEBKIT_CONTEXT_MENU_ACTION_PASTE, separator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
        {"own entry",
         {custom, WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT},
         {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT}},
        {"empty", {}, {}},
        // A terminal's text area: what a terminal offers, no cut, delete, emoji or input method.
        {"terminal",
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          WEBKIT_CONTEXT_MENU_ACTION_DELETE, separator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, separator,
          WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI},
         {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, separator,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL},
         shell::MenuPlace::terminal},
        {"terminal's link",
         {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, separator,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT},
         {},
         shell::MenuPlace::terminal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh menu, since the filter changes the one it is given.
        WebKitContextMenu* menu = menu_of(c.given);
        // The result says whether anything is left, so an empty menu gives false, as does one
        // whose entries were all removed.
        EXPECT_EQ(shell::keep_editing_entries(menu, c.place), !c.left.empty());
        EXPECT_EQ(actions_of(menu), c.left);
        g_object_unref(menu);
    }
}

// The extension's mark, and anything else a web process may set, read by the window.
TEST(ContextMenu, ReadsTheTerminalMark) {
    struct Case {
        const char* name;
        GVariant* data;  // floating, taken by the menu
        shell::MenuPlace place;
    };
    // The mark has to match as a whole, so "terminals" counts as the page. The boolean shows that
    // the variant's type matters too: GLib allows a string to be read only from a variant that
    // holds one.
    const Case cases[] = {
        {"none", nullptr, shell::MenuPlace::page},
        {"terminal", g_variant_new_string("terminal"), shell::MenuPlace::terminal},
        {"other text", g_variant_new_string("terminals"), shell::MenuPlace::page},
        {"not a text", g_variant_new_boolean(TRUE), shell::MenuPlace::page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebKitContextMenu* menu = menu_of({WEBKIT_CONTEXT_MENU_ACTION_COPY});
        // The "none" case leaves the user data unset, as in a menu nobody has marked.
        if (c.data) webkit_context_menu_set_user_data(menu, c.data);
        EXPECT_EQ(shell::menu_place(menu), c.place);
        // This also releases the variant the menu took, so the row's data pointer must not be used
        // again.
        g_object_unref(menu);
    }
}

}  // namespace
