// gtest main that can also act as a one-shot probe run by a test in a child
// under another user: "--read-bounded-probe PATH" exits 0 when the file was read.
#include <gtest/gtest.h>

#include <cstring>

#include "pass_decrypt.hpp"
#include "read_bounded.hpp"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--read-bounded-probe") == 0)
        return quillet::read_bounded(argv[2], 1024) ? 0 : 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
