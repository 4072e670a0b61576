#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "bridge/json_text.hpp"
#include "commands/handlers.hpp"
#include "platform/local_folder.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace commands {

namespace {

using bridge::Answer;
using bridge::Args;
using bridge::Json;

// A folder and a name joined as the system's path rules do: no separator is added after one that
// already ends the folder.
std::string join_local(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Depth first in listing order; links, and all behind them, are left out. A failure is the
// system's own text.
base::Status list_files(const std::string& top, const std::string& remote_folder, bridge::JsonText& out) {
    auto walk = platform::FolderWalk::start(top, platform::FolderWalk::Paths::text);
    if (!walk) return base::Error(walk.error().causes().front());
    while (const platform::FolderEntry* entry = walk->next()) {
        switch (entry->kind) {
            case platform::FolderEntry::Kind::link:
                break;
            case platform::FolderEntry::Kind::folder: {
                const base::Status inner = walk->descend();
                if (!inner) return base::Error(inner.error().causes().front());
                break;
            }
            case platform::FolderEntry::Kind::file: {
                const std::string relative = walk->relative();
                out.begin_object();
                out.string("local_path",
                           platform::decode_utf8_lossy(join_local(walk->folder(), entry->name)));
                out.string("remote_path", remote_folder + "/" + relative);
                out.string("relative_path", relative);
                out.number("size", entry->size);
                out.end_object();
                break;
            }
        }
    }
    return {};
}

// Written as text, not as a tree of JSON objects: 100,000 files make about 15 MB.
Answer list_folder_files_recursively(const Args& args) {
    bridge::JsonText files;
    files.begin_array();
    const base::Status listed =
        list_files(args.text("localFolderPath"), args.text("remoteFolderPath"), files);
    if (!listed) return Answer::fail(listed.error());
    files.end_array();
    return Answer::of_json_text(std::move(files).take());
}

// Follows links: a link answers for what it points to.
Answer get_path_metadata(const Args& args) {
    const std::string& path = args.text("path");
    // The call would stop at a NUL and answer for another path.
    if (path.find('\0') != std::string::npos)
        return Answer::fail("Failed to get metadata: " + platform::os_error_text(EINVAL));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return Answer::fail("Failed to get metadata: " + platform::last_os_error_text());
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    return Answer::of(Json{{"is_dir", is_dir}, {"is_file", !is_dir}});
}

}  // namespace

void add_local_file_handlers(bridge::HandlerTable& table) {
    table.pool["list_folder_files_recursively"] = list_folder_files_recursively;
    table.pool["get_path_metadata"] = get_path_metadata;
}

}  // namespace commands
