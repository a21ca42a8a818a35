// The start of every test program of the application, as the program's own
// start: the environment variables that the program and the libraries it
// loads change while other threads run are reserved before any thread
// exists (a fixture's queue starts the engine's thread while the TWAIN
// manager is being loaded), so that a change never moves the environment
// under a reader.
#include <gtest/gtest.h>

#include "appdata.h"

int main(int argc, char **argv)
{
    ReserveLibraryEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
