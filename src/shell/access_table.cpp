/*
 * Turns the permissions a capability lists into a table of command names, then answers from that
 * table whether a caller may run a command or open a URL. Resolver does the first part: it looks
 * each permission up in the catalogue, follows default sets into their members, and collects
 * allowed names, denied names and URL scopes. resolve() then copies these into the table with the
 * capability's windows attached. Both checks consult the deny side before the allow side and
 * refuse when nothing matches.
 */
#include "shell/access_table.hpp"

#include <algorithm>
#include <set>

namespace shell {

#include "../../config/permissions.inc"

namespace {

constexpr std::string_view platform_prefix = "plugin:";

// Permission names spell a command with dashes where the command has underscores, so "set_title"
// is granted by "allow-set-title".
std::string dashed(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// "core:window" -> "window"; "dialog" -> "dialog".
std::string_view family_name(std::string_view key) {
    // The 5 is the length of "core:". A bare "core" has no colon and comes back whole.
    return key.starts_with("core:") ? key.substr(5) : key;
}

// Collects the outcome of a series of grants. The sets make a permission granted twice harmless,
// and one name may stand in both allowed and denied, since the conflict is settled when a call is
// checked.
class Resolver {
public:
    explicit Resolver(const PermissionCatalogue& catalogue) : catalogue_(catalogue) {}

    base::Status grant(std::string_view qualified) {
        // Split at the last colon because family keys may hold one themselves:
        // "core:window:allow-close" gives the family "core:window" and the permission
        // "allow-close".
        const auto colon = qualified.rfind(':');
        if (colon == std::string_view::npos) return unknown(qualified);
        const FamilyData* family = find_family(qualified.substr(0, colon));
        if (!family) return unknown(qualified);
        return grant_in(*family, qualified.substr(colon + 1), 0);
    }

    std::set<std::string> allowed;
    std::set<std::string> denied;
    std::map<std::string, ScopeLists, std::less<>> family_scopes;

private:
    const FamilyData* find_family(std::string_view key) const {
        for (const FamilyData& f : catalogue_.families)
            if (f.key == key) return &f;
        return nullptr;
    }

    static base::Error unknown(std::string_view permission) {
        return base::Error("Failed to resolve the access table",
                           {"unknown permission " + std::string(permission)});
    }

    base::Status grant_in(const FamilyData& family, std::string_view permission, int depth) {
        // Default sets may name other default sets. The limit ends a set that leads back to
        // itself, and reports it as an unknown permission.
        if (depth > 8) return unknown(permission);
        if (permission == "default") {
            for (const std::string_view member : family.default_set) {
                // A member without a colon belongs to this same family; one with a colon may lead
                // to another.
                const auto colon = member.rfind(':');
                base::Status s = colon == std::string_view::npos ? grant_in(family, member, depth + 1)
                                                                 : grant_qualified(member, depth + 1);
                if (!s) return s;
            }
            return {};
        }
        for (const std::string_view command : family.commands) {
            // The stored name keeps the command's underscores and drops "core:", as in
            // "plugin:window|set_title", and check() looks a call up by exactly this spelling.
            const std::string name = std::string(platform_prefix) + std::string(family_name(family.key)) +
                                     "|" + std::string(command);
            if (permission == "allow-" + dashed(command)) {
                allowed.insert(name);
                return {};
            }
            if (permission == "deny-" + dashed(command)) {
                denied.insert(name);
                return {};
            }
        }
        // Reached only when no command took the permission. Such a permission adds URL patterns
        // and allows no command by itself; patterns from several of them gather in one list per
        // family.
        for (const ScopedPermissionData& scoped : family.scoped) {
            if (scoped.name != permission) continue;
            ScopeLists& lists = family_scopes[std::string(family_name(family.key))];
            for (const std::string_view pattern : scoped.url_patterns)
                lists.allow.push_back(bridge::Json{{"url", pattern}});
            return {};
        }
        // The family is put back in front, because a local member of a default set would not tell
        // where it was listed.
        return unknown(std::string(family.key) + ":" + std::string(permission));
    }

    base::Status grant_qualified(std::string_view qualified, int depth) {
        const auto colon = qualified.rfind(':');
        const FamilyData* family = find_family(qualified.substr(0, colon));
        if (!family) return unknown(qualified);
        return grant_in(*family, qualified.substr(colon + 1), depth);
    }

    const PermissionCatalogue& catalogue_;
};

// The page condition comes first and no pattern can override it. After that one matching window or
// web view label is enough, and an entry without patterns matches nobody.
bool matches(const AccessEntry& entry, const Caller& caller) {
    if (entry.own_page && !caller.own_page) return false;
    for (const std::string& pattern : entry.windows)
        if (glob_match(pattern, caller.window)) return true;
    for (const std::string& pattern : entry.webviews)
        if (glob_match(pattern, caller.webview)) return true;
    return false;
}

}  // namespace

const PermissionCatalogue& permission_catalogue() {
    static const PermissionCatalogue catalogue{catalogue_data::families};
    return catalogue;
}

const Capability& main_capability() {
    static const Capability capability{catalogue_data::main_capability_windows,
                                       catalogue_data::main_capability_permissions};
    return capability;
}

base::Result<PlatformAccessTable> PlatformAccessTable::resolve(const PermissionCatalogue& catalogue,
                                                               const Capability& capability) {
    Resolver resolver(catalogue);
    // The first permission that cannot be resolved fails the whole table, so a partly granted one
    // is not returned.
    for (const std::string_view permission : capability.permissions)
        if (base::Status s = resolver.grant(permission); !s) return std::move(s).error();

    // Only windows are filled in. The web view list stays empty and own_page keeps its default of
    // true, so these entries match by window label and only for the program's own page.
    const auto entry = [&] {
        AccessEntry e;
        for (const std::string_view w : capability.windows) e.windows.emplace_back(w);
        return e;
    };
    PlatformAccessTable table;
    for (const std::string& name : resolver.allowed) table.allowed_[name].push_back(entry());
    for (const std::string& name : resolver.denied) table.denied_[name].push_back(entry());
    table.family_scopes_ = std::move(resolver.family_scopes);
    return table;
}

Route PlatformAccessTable::check(std::string_view name, const Caller& caller) const {
    if (!name.starts_with(platform_prefix)) return Route::program_command;
    // A deny entry counts only if it matches this caller; otherwise the allow entries still
    // decide.
    if (const auto d = denied_.find(name); d != denied_.end())
        for (const AccessEntry& e : d->second)
            if (matches(e, caller)) return Route::refused;
    if (const auto a = allowed_.find(name); a != allowed_.end())
        for (const AccessEntry& e : a->second)
            if (matches(e, caller)) return Route::admitted;
    return Route::refused;
}

// A deny pattern beats an allow pattern, and without an "opener" scope every URL is refused.
base::Status PlatformAccessTable::check_open_url(std::string_view url, bool names_program) const {
    const auto refused = [&] { return base::Error("Not allowed to open url " + std::string(url)); };
    const auto scope = family_scopes_.find("opener");
    if (scope == family_scopes_.end()) return refused();
    const auto url_matches = [&](const bridge::Json& item) {
        return item.is_object() && item.contains("url") && item["url"].is_string() &&
               glob_match(item["url"].get<std::string>(), url);
    };
    for (const bridge::Json& item : scope->second.deny)
        if (url_matches(item)) return refused();
    // The allow patterns speak of URLs alone, so a request that names a program is refused even if
    // its URL would match.
    if (names_program) return refused();
    for (const bridge::Json& item : scope->second.allow)
        if (url_matches(item)) return {};
    return refused();
}

std::string not_allowed_text(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative match with one backtrack point per "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so that a "*" in the pattern stays a wildcard even
        // where the text has a "*" too.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the last "*" swallow one more character and retries behind it. With "a*c" on
            // "abcc", the "*" first takes nothing, then "b", then "bc", after which the final "c"
            // matches the end of the text.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace shell
