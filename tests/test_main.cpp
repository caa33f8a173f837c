#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// The main of every test binary. The code under test hands work to detached threads, as the
// program does (model lists, keyring calls, connections opened ahead, copy jobs). The program
// ends with _exit so that a thread still at work never meets exit()'s static destructors
// (OpenSSL's clean-up among them); the tests end the same way, once their results are out and,
// in a sanitized build, the leak check has run.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    _exit(status);
}
