#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/harness.hpp"
#include "support/wait.hpp"

namespace testsupport {

// One terminal driven through the bridge as the page drives it: keystrokes in, output polled.
// The calls are named by the terminal's kind, so that an SSH terminal offers the same three.
struct Terminal {
    Harness& h;
    std::string id;
    std::string send_command = "send_local_command";
    std::string read_command = "read_local_output";

    void send(std::string_view keys) const {
        h.ok(send_command, {{"connectionId", id}, {"command", std::string(keys)}});
    }
    std::string read() const { return h.ok(read_command, {{"connectionId", id}}).get<std::string>(); }

    // Polls until the output gathered since the call holds `needle`; answers what was gathered.
    std::string read_until(std::string_view needle,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
        std::string seen;
        wait_until(
            [&] {
                seen += read();
                return seen.find(needle) != std::string::npos;
            },
            deadline);
        return seen;
    }
};

}  // namespace testsupport
