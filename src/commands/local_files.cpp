#include <sys/stat.h>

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
bridge::Status list_files(const std::string& top, const std::string& remote_folder, const std::string& prefix,
                          bridge::JsonText& out) {
    const std::string folder = prefix.empty() ? top : top + "/" + prefix;
    auto entries = platform::list_folder(folder);
    if (!entries) return bridge::Error(entries.error().causes().front());
    for (const auto& entry : *entries) {
        const std::string name = platform::decode_utf8_lossy(entry.name);
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        switch (entry.kind) {
            case platform::FolderEntry::Kind::link:
                break;
            case platform::FolderEntry::Kind::folder: {
                const bridge::Status inner = list_files(top, remote_folder, relative, out);
                if (!inner) return inner;
                break;
            }
            case platform::FolderEntry::Kind::file:
                out.begin_object();
                out.string("local_path", platform::decode_utf8_lossy(join_local(folder, entry.name)));
                out.string("remote_path", remote_folder + "/" + relative);
                out.string("relative_path", relative);
                out.number("size", entry.size);
                out.end_object();
                break;
        }
    }
    return {};
}

// Written as text, not as a tree of JSON objects: 100,000 files make about 25 MB.
Answer list_folder_files_recursively(const Args& args) {
    bridge::JsonText files;
    files.begin_array();
    const bridge::Status listed = list_files(args.text(0), args.text(1), "", files);
    if (!listed) return Answer::fail(listed.error());
    files.end_array();
    return Answer::of_json_text(std::move(files).take());
}

// Follows links: a link answers for what it points to.
Answer get_path_metadata(const Args& args) {
    struct stat st {};
    if (::stat(args.text(0).c_str(), &st) != 0) {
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
