#pragma once

#include <atomic>

namespace sftp {

// One open SFTP session (filled in by the SFTP work).
class SftpSession {};

// The cancel flag of one running file upload.
struct CancelSignal {
    std::atomic<bool> cancelled{false};
};

}  // namespace sftp
