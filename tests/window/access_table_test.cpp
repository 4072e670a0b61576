/*
 * Checks which platform commands the page may call, by resolving the real permission catalogue and
 * main capability once and putting questions to the resulting table. The first tests compare its
 * contents with lists written out by hand, so a change to the catalogue or the capability shows up
 * as a difference here. The later ones ask it for decisions: check routes a command name for a
 * given caller, and check_open_url matches an address against the opener's scope. glob_match and a
 * failing resolve are tested on their own.
 */
#include "shell/access_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using shell::Caller;
using shell::PlatformAccessTable;
using shell::Route;

// The allowed commands per family, written out here independently of the catalogue data.
const std::map<std::string, std::vector<std::string>> expected_allowed = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
      "shell_version"}},
    {"dialog", {"confirm", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "theme",
      "title"}},
};

// The table is built on first use and shared by the tests, which only read it. A resolve failure
// is therefore reported in whichever test asks first, with the chain of causes as its text.
const PlatformAccessTable& table() {
    static const PlatformAccessTable t = [] {
        auto r = PlatformAccessTable::resolve(shell::permission_catalogue(), shell::main_capability());
        EXPECT_TRUE(r.ok()) << r.error().chain_text();
        return std::move(r).value();
    }();
    return t;
}

// The caller that is let through. RefusesOtherWindowsAndForeignPages changes its names or its flag
// to show that both count.
constexpr Caller main_page{"main", "main", true};

TEST(AccessTable, ResolvesExactlyTheAllowedNamesWithOneEntryEach) {
    // Table names have the form plugin:family|command, for example "plugin:window|title".
    std::set<std::string> expected;
    for (const auto& [family, commands] : expected_allowed)
        for (const auto& c : commands) expected.insert("plugin:" + family + "|" + c);
    // A set drops duplicates, so a command listed twice or lost from the list above changes the
    // total and is caught before the table is looked at.
    ASSERT_EQ(expected.size(), 93u);

    std::set<std::string> actual;
    for (const auto& [name, entries] : table().allowed()) {
        actual.insert(name);
        SCOPED_TRACE(name);
        // An ASSERT, because the lines below read entries[0], which must exist.
        ASSERT_EQ(entries.size(), 1u);
        // Each command is tied to the window "main" and to the program's own page. The webview
        // list stays empty and no scope id is set.
        EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(entries[0].webviews.empty());
        EXPECT_TRUE(entries[0].own_page);
        EXPECT_FALSE(entries[0].scope_id.has_value());
    }
    // Comparing whole sets works both ways: a command allowed by mistake fails just as one that is
    // lacking does.
    EXPECT_EQ(actual, expected);
    EXPECT_TRUE(table().denied().empty());
    EXPECT_TRUE(table().command_scopes().empty());
}

TEST(AccessTable, CountsPerFamily) {
    const std::map<std::string, std::size_t> counts = {
        {"window", 26}, {"menu", 22},   {"tray", 11},  {"path", 8},   {"app", 7},       {"image", 5},
        {"event", 4},   {"webview", 4}, {"dialog", 3}, {"opener", 2}, {"resources", 1},
    };
    std::map<std::string, std::size_t> actual;
    // The family lies between the seven characters of "plugin:" and the bar. In
    // "plugin:window|title" the bar is at 13, so six characters from position 7 give "window".
    for (const auto& [name, entries] : table().allowed()) ++actual[name.substr(7, name.find('|') - 7)];
    EXPECT_EQ(actual, counts);
}

TEST(AccessTable, CatalogueHasTwoPermissionsPerCommand) {
    // These are all the commands the catalogue knows, allowed or not: core:window has 76, of which
    // the table admits 26. Keys here carry the "core:" prefix, which the names in the table do not
    // have. "core" itself is a family without commands and must still be present.
    const std::map<std::string, std::size_t> commands = {
        {"core", 0},          {"core:app", 14},    {"core:event", 4},     {"core:image", 5},
        {"core:menu", 22},    {"core:path", 8},    {"core:resources", 1}, {"core:tray", 11},
        {"core:webview", 18}, {"core:window", 76}, {"dialog", 5},         {"opener", 3},
    };
    std::map<std::string, std::size_t> actual;
    for (const auto& family : shell::permission_catalogue().families)
        actual[std::string(family.key)] = family.commands.size();
    EXPECT_EQ(actual, commands);
}

TEST(AccessTable, OnlyTheOpenerHasAFamilyScope) {
    ASSERT_EQ(table().family_scopes().size(), 1u);
    const auto& opener = table().family_scopes().at("opener");
    // The comparison is between JSON arrays, so the order of the four patterns counts as well as
    // their text.
    const bridge::Json expected =
        bridge::Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_EQ(opener.allow, expected);
    EXPECT_TRUE(opener.deny.empty());
}

// Holds the name as a string_view, which allows the list below to be constexpr.
struct RouteCase {
    std::string_view name;
    Route route;
};

// The exact, lower-case prefix "plugin:" decides whether the table is asked at all. With it, a
// name is admitted only on an exact match, so a trailing space, an empty command or the
// catalogue's "core:window" spelling is refused. Without it, as in "Plugin:window|title" or the
// empty name, the call goes to the program's own commands.
constexpr RouteCase routes[] = {
    {"plugin:window|title", Route::admitted},
    {"plugin:dialog|open", Route::admitted},
    {"plugin:dialog|save", Route::admitted},
    {"plugin:dialog|confirm", Route::admitted},
    {"plugin:event|listen", Route::admitted},
    {"plugin:opener|open_url", Route::admitted},
    {"plugin:window|set_title", Route::refused},
    {"plugin:dialog|message", Route::refused},
    {"plugin:dialog|ask", Route::refused},
    {"plugin:opener|open_path", Route::refused},
    {"plugin:webview|create_webview_window", Route::refused},
    {"plugin:", Route::refused},
    {"plugin:window", Route::refused},
    {"plugin:window|", Route::refused},
    {"plugin:shell|execute", Route::refused},
    {"plugin:window|title ", Route::refused},
    {"plugin:core:window|title", Route::refused},
    {"Plugin:window|title", Route::program_command},
    {"PLUGIN:dialog|open", Route::program_command},
    {"login", Route::program_command},
    {"get_sessions", Route::program_command},
    {"", Route::program_command},
};

TEST(AccessTable, RoutesCallsFromTheMainPage) {
    for (const auto& c : routes) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(table().check(c.name, main_page), c.route);
    }
}

TEST(AccessTable, RefusesOtherWindowsAndForeignPages) {
    // The three refusals differ from main_page in one respect each: other names, a page that is
    // not the program's own, and the same names in another case, since names are compared exactly.
    EXPECT_EQ(table().check("plugin:window|title", Caller{"other", "other", true}), Route::refused);
    EXPECT_EQ(table().check("plugin:window|title", Caller{"main", "main", false}), Route::refused);
    EXPECT_EQ(table().check("plugin:window|title", Caller{"Main", "Main", true}), Route::refused);
    // Program commands are never held to the table.
    EXPECT_EQ(table().check("login", Caller{"other", "other", false}), Route::program_command);
    // The text repeats the full command name, prefix included.
    EXPECT_EQ(shell::not_allowed_text("plugin:window|set_title"),
              "Command plugin:window|set_title not allowed by ACL");
}

TEST(AccessTable, OpenerScopeAdmitsWebAndMailAddressesOnly) {
    const std::pair<std::string_view, bool> urls[] = {
        {"https://example.invalid/a/b?c#d", true},
        {"http://example.invalid", true},
        {"mailto:someone@example.invalid", true},
        {"tel:+33123456789", true},
        {"https://", true},
        {"file:///etc/passwd", false},
        {"HTTPS://example.invalid", false},
        {"javascript:alert(1)", false},
        {"ftp://example.invalid", false},
        {" https://example.invalid", false},
        {"tavro://localhost/", false},
    };
    for (const auto& [url, ok] : urls) {
        SCOPED_TRACE(std::string(url));
        // The false says that no program is named to open the address with. The last check of this
        // test passes true for an address that is otherwise allowed.
        const base::Status s = table().check_open_url(url, false);
        EXPECT_EQ(s.ok(), ok);
        if (!ok) {
            // The refusal quotes the address exactly as given, leading space included.
            EXPECT_EQ(s.error().message(), "Not allowed to open url " + std::string(url));
        }
    }
    // Naming a program to open it with is outside every entry.
    EXPECT_FALSE(table().check_open_url("https://example.invalid", true).ok());
}

// A pattern has to cover the whole text. "main" does not match "main2", and "a*b" does not match
// "aXXc" because nothing after the star ends in b. In "a*b*c" the stars take "XX" and "YY".
TEST(Glob, StarMatchesAnyRunIncludingSlashes) {
    EXPECT_TRUE(shell::glob_match("https://*", "https://a/b/c"));
    EXPECT_TRUE(shell::glob_match("*", ""));
    EXPECT_TRUE(shell::glob_match("a*b*c", "aXXbYYc"));
    EXPECT_TRUE(shell::glob_match("main", "main"));
    EXPECT_FALSE(shell::glob_match("main", "main2"));
    EXPECT_FALSE(shell::glob_match("a*b", "aXXc"));
    EXPECT_FALSE(shell::glob_match("tel:*", "Tel:1"));
}

TEST(AccessTable, UnknownPermissionFailsToResolve) {
    constexpr std::string_view windows[] = {"main"};
    // "dialog" is a family the catalogue has, so it is the part after the colon that cannot be
    // found.
    constexpr std::string_view permissions[] = {"dialog:allow-everything"};
    const auto r =
        PlatformAccessTable::resolve(shell::permission_catalogue(), shell::Capability{windows, permissions});
    // An unknown permission fails the whole resolve and is not passed over, so a misspelt name
    // cannot quietly leave a command out. The ASSERT guards the next line, which reads the error.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().causes().at(0), "unknown permission dialog:allow-everything");
}

}  // namespace
