#pragma once

namespace local_shell {

// One local shell on a pseudo-terminal (filled in by the local shell work).
class LocalShell {};

}  // namespace local_shell
