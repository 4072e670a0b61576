#include "commands/handlers.hpp"

namespace commands {

// Not built yet: the dispatcher answers that for every command of this group.
void add_system_handlers(bridge::HandlerTable&) {}

}  // namespace commands
