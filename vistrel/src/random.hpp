#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

namespace vistrel {

// xoshiro256**: 256 bits of state, filled from one 32-byte seed.
class Generator {
public:
    using result_type = std::uint64_t;

    explicit Generator(const std::array<std::uint8_t, 32>& seed);

    // Seeded with 32 bytes from the operating system's entropy source, or nothing
    // when the system gives none.
    [[nodiscard]] static std::optional<Generator> from_os();

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()();

    // A position below length, every position equally likely; length must be > 0.
    std::size_t pick(std::size_t length) {
        return std::uniform_int_distribution<std::size_t>(0, length - 1)(*this);
    }

private:
    std::array<std::uint64_t, 4> state_{};
};

}  // namespace vistrel
