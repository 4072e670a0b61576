#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "commands/handlers.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace commands {

namespace {

using bridge::Answer;
using bridge::Args;

Answer get_hostname() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name) != 0)
        return Answer::fail("Failed to get hostname: " + platform::last_os_error_text());
    name[HOST_NAME_MAX] = '\0';
    return Answer::of(platform::decode_utf8_lossy(name));
}

Answer write_screenshot(const Args& a) {
    const std::string& path = a.text("path");
    const bridge::Bytes& data = a.bytes("data");
    // The OS would read the path only up to a NUL and write somewhere else.
    if (path.find('\0') != std::string::npos) return Answer::fail(platform::os_error_text(EINVAL));
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return Answer::fail(platform::last_os_error_text());
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Answer::fail(platform::last_os_error_text());
        }
        done += static_cast<std::size_t>(n);
    }
    // A close that fails (a full disk on some file systems) means the bytes may not be there.
    if (::close(fd.release()) != 0) return Answer::fail(platform::last_os_error_text());
    return Answer::null();
}

}  // namespace

void add_system_handlers(bridge::HandlerTable& table) {
    table.pool["get_hostname"] = [](const Args&) { return get_hostname(); };
    table.pool["write_screenshot"] = [](const Args& a) { return write_screenshot(a); };
}

}  // namespace commands
