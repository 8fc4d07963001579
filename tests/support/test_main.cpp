// main() of every test program: gives the process a scratch folder and points
// every setting that could touch the real machine into it before any test runs.
#include <gtest/gtest.h>

#include "test_env.h"

// Tests exercise allocation failure on purpose: the sanitizer's allocator
// must then return NULL like the real one instead of aborting.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

int main(int argc, char** argv) {
    if (!kvetest::prepare_scratch()) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    kvetest::remove_scratch();
    return rc;
}
