#include "random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vistrel {

namespace {
constexpr std::uint64_t rotate_left(std::uint64_t value, int bits) {
    return (value << bits) | (value >> (64 - bits));
}
}  // namespace

Generator::Generator(const std::array<std::uint8_t, 32>& seed) {
    std::memcpy(state_.data(), seed.data(), seed.size());
    // The all-zero state is the one state xoshiro never leaves.
    if (state_ == std::array<std::uint64_t, 4>{}) state_[0] = 0x9E3779B97F4A7C15ULL;
}

std::optional<Generator> Generator::from_os() {
    std::array<std::uint8_t, 32> seed{};
    std::size_t filled = 0;
    while (filled < seed.size()) {
        const ssize_t got = getrandom(seed.data() + filled, seed.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    return Generator(seed);
}

Generator::result_type Generator::operator()() {
    const std::uint64_t result = rotate_left(state_[1] * 5, 7) * 9;
    const std::uint64_t shifted = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= shifted;
    state_[3] = rotate_left(state_[3], 45);
    return result;
}

}  // namespace vistrel
