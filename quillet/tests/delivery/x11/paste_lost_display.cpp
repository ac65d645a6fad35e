// A paste whose X server goes away while the selection is served, in the
// order of a real run: capture, a GTK application runs and ends (leaving its
// process-wide I/O error handler behind, as the picker does), then the paste.
// The secret lives in the file named by the first argument, mapped shared,
// so the test can see it wiped after this process has ended. With a second
// argument "autotype" the run is an autotype paste whose login is the first
// half of the file's text (up to its first NUL) and whose password is the
// second; the sequence's own copies are made in the rest of the file, so
// that the test sees them wiped too. Prints
// "pasting" before the paste; the test then ends the server, and the process
// must end with status 0 without ever printing "outcome".
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "gtk_run_as_picker.hpp"
#include "x11_input.hpp"

namespace {

// The rest of the mapped file, handed out to SecretBuffer and never taken
// back (the run ends with the process).
std::span<std::uint8_t> arena;
std::size_t arena_used = 0;

void* arena_allocate(std::size_t bytes) {
    if (bytes > arena.size() - arena_used) return nullptr;
    void* block = arena.data() + arena_used;
    arena_used += bytes;
    return block;
}

void arena_deallocate(void* /*block*/, std::size_t /*bytes*/) {}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc != 2 && argc != 3) return 2;
    const bool autotype = argc == 3 && std::string_view(argv[2]) == "autotype";
    auto target = quillet::X11Target::capture(30s, std::nullopt);
    if (!target) {
        std::puts("no capture");
        return 1;
    }
    run_gtk_as_the_picker_does(argv[0]);
    const int fd = ::open(argv[1], O_RDWR);
    if (fd < 0) return 1;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return 1;
    std::puts("pasting");
    std::fflush(stdout);
    std::span secret(static_cast<std::uint8_t*>(mapped), static_cast<std::size_t>(size));
    quillet::PasteResult result;
    if (autotype) {
        const std::size_t length = ::strnlen(static_cast<const char*>(mapped), secret.size());
        arena = secret.subspan(length);
        quillet::secret_buffer_detail::allocator() = {arena_allocate, arena_deallocate};
        const std::size_t half = length / 2;
        quillet::AutotypeSequence sequence =
            quillet::login_tab_password(secret.first(half), secret.subspan(half, length - half));
        quillet::wipe_bytes(secret.first(length));
        result = target->autotype_paste_after_close(sequence);
    } else {
        result = target->paste_after_close(secret);
    }
    std::printf("outcome %d\n", static_cast<int>(result.outcome));
    return 3;
}
