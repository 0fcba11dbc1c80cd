#include <cstdlib>
#include <gtest/gtest.h>

#include "app/protocol/ProtocolNames.h"

#include "tests/support/TestEnv.h"

int main(int argc, char** argv) {
    // The mount namespace must be entered while this process has only one thread.
    testenv::enterPrivateDevAtStartup();
    // The programs under test look for the panel daemon's socket: never at the machine's own
    // one. A test that wants a daemon names its own socket.
    setenv(protocol::kSocketVariable, "/nonexistent/vantorel-test/panel.sock", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
