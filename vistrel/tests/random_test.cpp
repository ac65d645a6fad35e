#include "random.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vistrel {
namespace {

TEST(Generator, PicksEveryPositionEquallyOften) {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 37 + 11);
    Generator generator(seed);
    for (const std::size_t length : {1U, 2U, 3U, 7U}) {
        std::vector<int> counts(length, 0);
        const int draws = 7000 * static_cast<int>(length);
        for (int i = 0; i < draws; ++i) {
            const std::size_t picked = generator.pick(length);
            ASSERT_LT(picked, length);
            ++counts[picked];
        }
        // 7000 expected per position; six standard deviations at most.
        for (const int count : counts) EXPECT_NEAR(count, 7000, 6 * 84) << "length " << length;
    }
}

TEST(Generator, SeedsFromTheSystemDifferEachTime) {
    auto first = Generator::from_os();
    auto second = Generator::from_os();
    ASSERT_TRUE(first && second);
    EXPECT_NE((*first)(), (*second)());
}

}  // namespace
}  // namespace vistrel
