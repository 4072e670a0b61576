#include "ssh/ssh_config.hpp"

namespace ssh {

SecretText::~SecretText() {
    // volatile so the wipe is not optimised away before the free
    volatile char* p = text_.data();
    for (std::size_t i = 0; i < text_.size(); ++i) p[i] = 0;
}

}  // namespace ssh
