// SecretBuffer must wipe every block before the allocator gets it back. The
// tests read each freed block through a recording allocator at the moment it
// is returned, instead of trusting the code that should have wiped it.
#include "secret_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillet {
namespace {

struct FreedBlock {
    std::size_t size;
    std::vector<std::uint8_t> contents;  // as it was when handed back
};

std::vector<FreedBlock>& freed() {
    static std::vector<FreedBlock> blocks;
    return blocks;
}
std::size_t& live_blocks() {
    static std::size_t count = 0;
    return count;
}

void* recording_allocate(std::size_t bytes) {
    ++live_blocks();
    // Fill fresh blocks with garbage so that a buffer relying on zeroed
    // memory from the allocator would show it.
    auto* block = static_cast<std::uint8_t*>(std::malloc(bytes));
    if (block != nullptr) std::fill_n(block, bytes, std::uint8_t{0xA5});
    return block;
}

void recording_deallocate(void* block, std::size_t bytes) {
    --live_blocks();
    const auto* begin = static_cast<const std::uint8_t*>(block);
    freed().push_back(FreedBlock{bytes, std::vector<std::uint8_t>(begin, begin + bytes)});
    std::free(block);
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

class SecretBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = secret_buffer_detail::allocator();
        secret_buffer_detail::allocator() = {recording_allocate, recording_deallocate};
        freed().clear();
        live_blocks() = 0;
    }
    void TearDown() override {
        EXPECT_EQ(live_blocks(), 0U) << "a block was never returned";
        secret_buffer_detail::allocator() = saved_;
    }

    // Fills the spare capacity too, the way a read straight into data()
    // leaves bytes past size().
    static void fill_spare(SecretBuffer& buffer, std::uint8_t value) {
        std::fill(buffer.data() + buffer.size(), buffer.data() + buffer.capacity(), value);
    }

    static void expect_wiped(const FreedBlock& block, std::size_t expected_size) {
        EXPECT_EQ(block.size, expected_size);
        EXPECT_EQ(block.contents.size(), expected_size);
        EXPECT_TRUE(all_zero(block.contents));
    }

private:
    secret_buffer_detail::Allocator saved_{};
};

TEST_F(SecretBufferTest, ReleaseWipesTheWholeBlockIncludingSpareCapacity) {
    SecretBuffer buffer;
    buffer.append("hunter2");
    const std::size_t capacity = buffer.capacity();
    ASSERT_GT(capacity, buffer.size());
    fill_spare(buffer, 0x5A);
    buffer.release();
    ASSERT_EQ(freed().size(), 1U);
    expect_wiped(freed()[0], capacity);
    EXPECT_EQ(buffer.size(), 0U);
    EXPECT_EQ(buffer.capacity(), 0U);
    EXPECT_EQ(buffer.data(), nullptr);
}

TEST_F(SecretBufferTest, DestructionWipesTheWholeBlock) {
    std::size_t capacity = 0;
    {
        SecretBuffer buffer(100);
        buffer.append("correct horse battery staple");
        capacity = buffer.capacity();
        fill_spare(buffer, 0x77);
    }
    ASSERT_EQ(freed().size(), 1U);
    expect_wiped(freed()[0], capacity);
}

TEST_F(SecretBufferTest, MoveAssignmentWipesTheReplacedBlock) {
    SecretBuffer target;
    target.append("old secret");
    const std::size_t old_capacity = target.capacity();
    fill_spare(target, 0x11);
    SecretBuffer source;
    source.append("new secret");
    const std::uint8_t* source_data = source.data();

    target = std::move(source);
    ASSERT_EQ(freed().size(), 1U);
    expect_wiped(freed()[0], old_capacity);
    EXPECT_EQ(target.view(), "new secret");
    EXPECT_EQ(target.data(), source_data);  // moved, not copied
    EXPECT_EQ(source.data(), nullptr);      // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.size(), 0U);
}

TEST_F(SecretBufferTest, MoveConstructionHandsOverWithoutFreeing) {
    SecretBuffer source;
    source.append("abc");
    SecretBuffer moved(std::move(source));
    EXPECT_TRUE(freed().empty());
    EXPECT_EQ(moved.view(), "abc");
    EXPECT_EQ(source.capacity(), 0U);  // NOLINT(bugprone-use-after-move)
}

TEST_F(SecretBufferTest, SelfMoveAssignmentKeepsTheContents) {
    SecretBuffer buffer;
    buffer.append("keep");
    SecretBuffer& alias = buffer;
    buffer = std::move(alias);
    EXPECT_EQ(buffer.view(), "keep");
    EXPECT_TRUE(freed().empty());
}

TEST_F(SecretBufferTest, ReserveWipesTheOldBlockIncludingSpareCapacity) {
    SecretBuffer buffer(16);
    buffer.append("0123456789");
    fill_spare(buffer, 0xEE);
    buffer.reserve(4096);
    ASSERT_EQ(freed().size(), 1U);
    expect_wiped(freed()[0], 16);
    EXPECT_EQ(buffer.view(), "0123456789");
    EXPECT_GE(buffer.capacity(), 4096U);
    // The new spare capacity is zero, not the allocator's garbage.
    EXPECT_TRUE(all_zero({buffer.data() + buffer.size(), buffer.capacity() - buffer.size()}));
}

TEST_F(SecretBufferTest, GrowingByAppendWipesEveryOldBlock) {
    SecretBuffer buffer;
    std::string expected;
    std::vector<std::size_t> capacities;
    for (int i = 0; i < 200; ++i) {
        const std::size_t before = buffer.capacity();
        buffer.push_back(static_cast<std::uint8_t>('a' + i % 26));
        expected.push_back(static_cast<char>('a' + i % 26));
        if (before != 0 && buffer.capacity() != before) capacities.push_back(before);
    }
    EXPECT_EQ(buffer.view(), expected);
    ASSERT_EQ(freed().size(), capacities.size());
    ASSERT_FALSE(capacities.empty());
    for (std::size_t i = 0; i < capacities.size(); ++i) expect_wiped(freed()[i], capacities[i]);
}

TEST_F(SecretBufferTest, AppendingItsOwnBytesSurvivesGrowth) {
    SecretBuffer buffer(8);
    buffer.append("abcdefgh");
    ASSERT_EQ(buffer.size(), buffer.capacity());
    buffer.append(buffer.bytes().subspan(2, 4));  // forces a new block
    EXPECT_EQ(buffer.view(), "abcdefghcdef");
    buffer.append(buffer.bytes());
    EXPECT_EQ(buffer.view(), "abcdefghcdefabcdefghcdef");
    for (const FreedBlock& block : freed()) EXPECT_TRUE(all_zero(block.contents));
}

TEST_F(SecretBufferTest, ShorteningWipesTheCutBytesAtOnce) {
    SecretBuffer buffer;
    buffer.append("first line\nsecond line");
    buffer.resize(10);
    EXPECT_EQ(buffer.view(), "first line");
    // Read the memory past the end directly: nothing may wait for a free.
    EXPECT_TRUE(all_zero({buffer.data() + 10, 12}));
    EXPECT_TRUE(freed().empty());

    buffer.truncate(5);
    EXPECT_EQ(buffer.view(), "first");
    EXPECT_TRUE(all_zero({buffer.data() + 5, 5}));
    buffer.truncate(50);  // longer: no change
    EXPECT_EQ(buffer.size(), 5U);

    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(all_zero({buffer.data(), 5}));
    EXPECT_TRUE(freed().empty());
}

TEST_F(SecretBufferTest, GrowingResizeExposesZeros) {
    SecretBuffer buffer;
    buffer.append("ab");
    buffer.resize(300);
    ASSERT_EQ(buffer.size(), 300U);
    EXPECT_EQ(buffer.view().substr(0, 2), "ab");
    EXPECT_TRUE(all_zero({buffer.data() + 2, 298}));
}

TEST_F(SecretBufferTest, ReservingLessDoesNothing) {
    SecretBuffer buffer(64);
    const std::uint8_t* data = buffer.data();
    buffer.reserve(10);
    EXPECT_EQ(buffer.data(), data);
    EXPECT_TRUE(freed().empty());
}

TEST_F(SecretBufferTest, EmptyBufferFreesNothing) {
    {
        SecretBuffer buffer;
        buffer.append(std::string_view());
        buffer.release();
        EXPECT_EQ(buffer.data(), nullptr);
    }
    EXPECT_TRUE(freed().empty());
}

TEST(WipeBytes, ZeroesTheSpan) {
    std::vector<std::uint8_t> bytes{1, 2, 3, 4};
    wipe_bytes(std::span<std::uint8_t>(bytes).subspan(1, 2));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 0, 0, 4}));
}

}  // namespace
}  // namespace quillet
