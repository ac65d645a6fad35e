// SecretBuffer: the one owner type for decrypted secrets.
//
// Every byte this type ever held is overwritten with zeros before its memory
// goes back to the allocator: on destruction, on move-assignment, on
// reallocation (the old block, spare capacity included) and on release.
// Shortening the buffer wipes the cut-off bytes at once, so bytes past
// size() are always zero.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include <strings.h>

namespace quillet {

namespace secret_buffer_detail {

// Where SecretBuffer gets and returns its memory. Tests swap in an allocator
// that inspects each block as it is freed; the program keeps the locked
// allocator below.
struct Allocator {
    void* (*allocate)(std::size_t bytes);
    void (*deallocate)(void* block, std::size_t bytes);
};

// Whole pages of their own for each block, so that locking and the core-dump
// exclusion cover the secret and nothing else, and unlocking one block
// cannot unlock another's page. The pages are locked into memory (kept out
// of swap) where RLIMIT_MEMLOCK allows; a refused lock is logged at debug
// level and the block is used all the same. Every block is left out of core
// dumps. Null when no memory could be mapped.
void* locked_allocate(std::size_t bytes) noexcept;
// Unlocks and unmaps a block of `bytes` bytes from locked_allocate; the
// caller has wiped it.
void locked_deallocate(void* block, std::size_t bytes) noexcept;

inline Allocator& allocator() noexcept {
    static Allocator current{locked_allocate, locked_deallocate};
    return current;
}

}  // namespace secret_buffer_detail

// Overwrites memory with zeros in a way the compiler may not elide.
inline void wipe_bytes(void* data, std::size_t size) noexcept {
    if (size != 0) explicit_bzero(data, size);
}
inline void wipe_bytes(std::span<std::uint8_t> bytes) noexcept { wipe_bytes(bytes.data(), bytes.size()); }

// The whole allocation of a vector that mirrors a secret (key codes made
// from it), for wiping.
template <class T>
[[nodiscard]] std::span<std::uint8_t> allocation_bytes(std::vector<T>& values) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    return {reinterpret_cast<std::uint8_t*>(values.data()), values.capacity() * sizeof(T)};
}

// Wipes bytes the caller handed over (a secret to deliver) when the scope
// ends, whichever way it ends.
class WipeOnReturn {
public:
    explicit WipeOnReturn(std::span<std::uint8_t> bytes) noexcept : bytes_(bytes) {}
    WipeOnReturn(const WipeOnReturn&) = delete;
    WipeOnReturn& operator=(const WipeOnReturn&) = delete;
    ~WipeOnReturn() { wipe_bytes(bytes_); }

private:
    std::span<std::uint8_t> bytes_;
};

class SecretBuffer {
public:
    SecretBuffer() noexcept = default;

    // An empty buffer that can take `capacity` bytes without reallocating.
    explicit SecretBuffer(std::size_t capacity) { reserve(capacity); }

    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    SecretBuffer(SecretBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}

    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }

    ~SecretBuffer() { release(); }

    [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    [[nodiscard]] std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    [[nodiscard]] std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_), size_};
    }

    // Grows the allocation to at least `capacity` bytes. The old block is
    // wiped whole before it is freed.
    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        auto& alloc = secret_buffer_detail::allocator();
        auto* fresh = static_cast<std::uint8_t*>(alloc.allocate(capacity));
        if (fresh == nullptr) throw std::bad_alloc();
        std::memset(fresh, 0, capacity);
        if (size_ != 0) std::memcpy(fresh, data_, size_);
        free_block();
        data_ = fresh;
        capacity_ = capacity;
    }

    void append(std::span<const std::uint8_t> more) {
        if (more.empty()) return;
        if (more.size() > capacity_ - size_) {
            // The bytes may be this buffer's own (e.g. repeating a line):
            // growing wipes and frees the old block, so find them again in
            // the new one.
            const bool own = data_ != nullptr && std::less_equal<>()(data_, more.data()) &&
                             std::less<>()(more.data(), data_ + size_);
            const std::size_t offset = own ? static_cast<std::size_t>(more.data() - data_) : 0;
            reserve(grown_capacity(size_ + more.size()));
            if (own) more = std::span<const std::uint8_t>(data_ + offset, more.size());
        }
        std::memmove(data_ + size_, more.data(), more.size());
        size_ += more.size();
    }
    void append(std::string_view more) {
        append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()));
    }
    void push_back(std::uint8_t byte) { append(std::span<const std::uint8_t>(&byte, 1)); }

    // Sets the size; growing exposes zero bytes (which may already be spare
    // capacity, e.g. after a read directly into data()), shortening wipes
    // the cut-off bytes immediately.
    void resize(std::size_t size) {
        if (size > capacity_) reserve(size);
        if (size < size_) wipe_bytes(data_ + size, size_ - size);
        size_ = size;
    }
    void truncate(std::size_t size) {
        if (size < size_) resize(size);
    }

    // Wipes the contents; keeps the allocation.
    void clear() noexcept {
        wipe_bytes(data_, size_);
        size_ = 0;
    }

    // Wipes the whole allocation and returns it.
    void release() noexcept {
        free_block();
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

private:
    static std::size_t grown_capacity(std::size_t needed) noexcept {
        return needed < 64 ? 64 : needed + needed / 2;
    }

    void free_block() noexcept {
        if (data_ == nullptr) return;
        wipe_bytes(data_, capacity_);
        secret_buffer_detail::allocator().deallocate(data_, capacity_);
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace quillet
