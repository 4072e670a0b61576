// The main of every C++ test program. Shells the tests start read their start-up files from HOME,
// and dash reads the file that ENV names: here HOME is an empty folder of the run's own and ENV and
// BASH_ENV are unset, so a developer's or CI's ~/.bashrc can neither slow a test nor change what a
// shell prints. The locale is fixed for the same reason.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const testsupport::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    for (const char* name : {"ENV", "BASH_ENV", "LANGUAGE"}) ::unsetenv(name);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    return RUN_ALL_TESTS();
}
