/*
 * Runs the application; whenever app::run returns, main's exit status is 0.
 */
#include "app/run.hpp"

int main() {
    app::run();
}
