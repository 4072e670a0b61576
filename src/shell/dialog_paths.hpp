#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The name the save dialog proposes for a default path. It may come from a server, so only its
// last path component is kept and it cannot point the dialog at another folder.
std::string save_dialog_name(std::string_view default_path);

// The local paths of a text/uri-list drop: file URIs only, percent escapes decoded; anything else
// (http links, malformed lines) is left out.
std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list);

}  // namespace shell
