// The main of every C++ test program. Shells the tests start read their start-up files from HOME,
// ZDOTDIR or the file ENV or BASH_ENV names: here HOME is an empty folder of the run's own and the
// others are unset, so a developer's or CI's ~/.bashrc can neither slow a test nor change what a
// shell prints. A test that starts a shell without choosing one gets /bin/sh, whatever shell ran
// the tests; the locale is fixed for the same reason.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const testsupport::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    for (const char* name : {"ENV", "BASH_ENV", "ZDOTDIR", "LANGUAGE"}) ::unsetenv(name);
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    return RUN_ALL_TESTS();
}
