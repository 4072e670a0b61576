#pragma once

namespace ssh {

// One SSH terminal connection (filled in by the terminal work).
class SshConnection {
public:
    void close() {}
};

}  // namespace ssh
