#include "app/app_state.hpp"
