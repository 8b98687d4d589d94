// Test programs built with the system's mechanisms start as the tool does,
// through the system's own entry point, which hands over to run().

#include <gtest/gtest.h>

#include "platform.h"

int run(int argc, native_char* argv[]) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
