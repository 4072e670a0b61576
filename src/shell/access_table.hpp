#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bridge/args.hpp"

namespace shell {

// The catalogue of the shell's permissions, as compiled-in data (config/permissions.inc).
struct ScopedPermissionData {
    std::string_view name;                           // a permission that names no command
    std::span<const std::string_view> url_patterns;  // its allow scope: {"url": pattern} each
};

struct FamilyData {
    std::string_view key;  // "core", "core:window", "dialog", ...
    std::span<const std::string_view> commands;
    std::span<const std::string_view> default_set;  // member permissions, local or "family:permission"
    std::span<const ScopedPermissionData> scoped;
};

struct PermissionCatalogue {
    std::span<const FamilyData> families;
};

struct Capability {
    std::span<const std::string_view> windows;
    std::span<const std::string_view> permissions;  // "family:permission"
};

const PermissionCatalogue& permission_catalogue();
const Capability& main_capability();

// One grant of one command.
struct AccessEntry {
    std::vector<std::string> windows;   // glob patterns over the calling window's label
    std::vector<std::string> webviews;  // glob patterns over the calling web view's label
    bool own_page = true;               // only the program's own page
    std::optional<std::uint64_t> scope_id;
};

struct ScopeLists {
    bridge::Json allow = bridge::Json::array();
    bridge::Json deny = bridge::Json::array();
};

// Who makes a call.
struct Caller {
    std::string_view window;
    std::string_view webview;
    bool own_page = false;  // the page shows the program's own origin, in the main frame
};

enum class Route {
    program_command,  // not a platform command: straight to the dispatcher
    admitted,
    refused,
};

// The platform commands the page may call, resolved once from the catalogue and the capability.
class PlatformAccessTable {
public:
    using EntryMap = std::map<std::string, std::vector<AccessEntry>, std::less<>>;

    static base::Result<PlatformAccessTable> resolve(const PermissionCatalogue& catalogue,
                                                     const Capability& capability);

    Route check(std::string_view name, const Caller& caller) const;

    // The opener's scope: fails with "Not allowed to open url {url}" outside it.
    base::Status check_open_url(std::string_view url, bool names_program) const;

    const EntryMap& allowed() const { return allowed_; }
    const EntryMap& denied() const { return denied_; }
    const std::map<std::uint64_t, ScopeLists>& command_scopes() const { return command_scopes_; }
    const std::map<std::string, ScopeLists, std::less<>>& family_scopes() const { return family_scopes_; }

private:
    EntryMap allowed_;
    EntryMap denied_;
    std::map<std::uint64_t, ScopeLists> command_scopes_;
    std::map<std::string, ScopeLists, std::less<>> family_scopes_;
};

// "Command {name} not allowed by ACL".
std::string not_allowed_text(std::string_view name);

// "*" matches any run of characters, "/" included; everything else matches itself, case counts.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
