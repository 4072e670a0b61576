/*
 * Works on text alone, without touching the file system. One function cuts a proposed path down to
 * its last component; the other splits a dropped URI list into lines and passes each through
 * file_uri_path. An empty result there means refused, so one bad line drops out and the others
 * still count.
 */
#include "shell/dialog_paths.hpp"

namespace shell {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A file URI's path ("file:///a/b%20c" or "file://localhost/a"); empty when it is none.
std::string file_uri_path(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (!uri.starts_with(scheme)) return {};
    std::string_view rest = uri.substr(scheme.size());
    // Nine characters are "localhost" without its slash, so the remaining path stays absolute.
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    if (!rest.starts_with('/')) return {};  // another host's file
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            // Both digits must lie inside the text, so a cut-off escape such as "%2" at the end
            // refuses the whole URI. "%20" gives 2 * 16 + 0 = 32, a space.
            const int hi = i + 2 < rest.size() ? hex_digit(rest[i + 1]) : -1;
            const int lo = i + 2 < rest.size() ? hex_digit(rest[i + 2]) : -1;
            if (hi < 0 || lo < 0) return {};
            const char c = static_cast<char>(hi * 16 + lo);
            if (c == '\0') return {};
            out.push_back(c);
            i += 2;
        } else if (rest[i] == '?' || rest[i] == '#') {
            return {};
        } else {
            out.push_back(rest[i]);
        }
    }
    return out;
}

}  // namespace

std::string save_dialog_name(std::string_view default_path) {
    const auto slash = default_path.rfind('/');
    // "/srv/a.txt" gives "a.txt"; a path that ends in a slash gives an empty name.
    std::string name(slash == std::string_view::npos ? default_path : default_path.substr(slash + 1));
    if (name == "." || name == "..") name.clear();
    return name;
}

std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list) {
    std::vector<std::string> paths;
    while (!uri_list.empty()) {
        const auto end = uri_list.find('\n');
        std::string_view line = uri_list.substr(0, end);
        uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;  // comments, RFC 2483
        if (std::string path = file_uri_path(line); !path.empty()) paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace shell
