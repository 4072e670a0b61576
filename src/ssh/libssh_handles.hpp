#pragma once

#include <memory>

#include <libssh/libssh.h>

#include "base/error.hpp"
#include "platform/c_free.hpp"

// Owners of libssh's handles, for the .cpp files that speak to libssh: this folder's and the SFTP
// client's, which runs on a session this folder opened. Headers see libssh only through forward
// declarations. A channel must go before its session: declare it after.
namespace ssh {

using platform::CFree;

inline void free_session(ssh_session s) noexcept {
    ssh_disconnect(s);
    ssh_free(s);
}
inline void free_c_string(char* s) noexcept {
    ssh_string_free_char(s);
}

using SessionHandle = std::unique_ptr<ssh_session_struct, CFree<free_session>>;
using ChannelHandle = std::unique_ptr<ssh_channel_struct, CFree<ssh_channel_free>>;
using KeyHandle = std::unique_ptr<ssh_key_struct, CFree<ssh_key_free>>;
using EventHandle = std::unique_ptr<ssh_event_struct, CFree<ssh_event_free>>;
using CString = std::unique_ptr<char, CFree<free_c_string>>;

// A failed step over libssh's own text of what went wrong, read before another call replaces it.
inline base::Error session_error(ssh_session session, const char* step) {
    return base::Error(step, {ssh_get_error(session)});
}

}  // namespace ssh
