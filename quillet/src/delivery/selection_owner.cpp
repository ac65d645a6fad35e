#include "selection_owner.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "user_message.hpp"

namespace quillet {

ServingWait::ServingWait() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!event_.valid()) {
        write_user_message("failed to make an eventfd");
        std::abort();
    }
}

ServingWait::Woken ServingWait::wait(int connection, std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::array<pollfd, 2> fds{pollfd{event_.get(), POLLIN, 0}, pollfd{connection, POLLIN, 0}};
        // Long delays are waited for in slices of a minute: poll takes an int.
        const int timeout =
            static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) return Woken::Stopped;
        if (fds[0].revents != 0) return Woken::Stopped;
        if (fds[1].revents != 0) return Woken::Readable;
        if (std::chrono::steady_clock::now() >= deadline) return Woken::Deadline;
    }
}

void ServingWait::raise() const noexcept {
    const std::uint64_t one = 1;
    // Only a counter at its maximum refuses, and that is raised already.
    [[maybe_unused]] const ssize_t written = ::write(event_.get(), &one, sizeof one);
}

}  // namespace quillet
