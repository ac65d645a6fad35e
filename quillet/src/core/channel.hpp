// An unbounded first-in first-out channel between one sending thread and one
// receiving thread. Sending never blocks; receiving never waits.
//
// Dropping the sender disconnects the channel once the queue is drained;
// dropping the receiver makes every later send fail (the value is dropped).
// A receiver on an event loop sets a wake-up call instead of polling.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillet {

enum class SendStatus : unsigned char {
    Sent,
    ReceiverGone,  // the value was discarded
};

enum class ReceiveStatus : unsigned char {
    Received,
    Empty,         // nothing queued, the sender may still send
    Disconnected,  // nothing queued and the sender is gone
};

namespace channel_detail {

template <typename T>
struct State {
    std::mutex mutex;
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::function<void()> wake;  // run with the lock held; cleared when the receiver goes
};

}  // namespace channel_detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            disconnect();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { disconnect(); }

    SendStatus send(T value) {
        if (!state_) return SendStatus::ReceiverGone;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return SendStatus::ReceiverGone;
        state_->queue.push_back(std::move(value));
        if (state_->wake) state_->wake();
        return SendStatus::Sent;
    }

    // Same as dropping the sender.
    void disconnect() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            if (state_->wake) state_->wake();
        }
        state_.reset();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            disconnect();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { disconnect(); }

    // `wake` runs on the sending thread after every value queued and when
    // the sender goes. It runs with the channel's lock held, so it can never
    // run once the receiver has disconnected: it must be quick and must not
    // use the channel (Glib::Dispatcher::emit, say).
    void set_wake(std::function<void()> wake) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->wake = std::move(wake);
    }

    // Takes the oldest queued value into `out` without waiting.
    ReceiveStatus try_receive(std::optional<T>& out) {
        out.reset();
        if (!state_) return ReceiveStatus::Disconnected;
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) {
            return state_->sender_alive ? ReceiveStatus::Empty : ReceiveStatus::Disconnected;
        }
        out.emplace(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return ReceiveStatus::Received;
    }

    // The oldest queued value, or nothing when the queue is empty (whether
    // or not the sender is still there).
    [[nodiscard]] std::optional<T> try_receive() {
        std::optional<T> out;
        try_receive(out);
        return out;
    }

    // Same as dropping the receiver: queued values are destroyed now.
    void disconnect() noexcept {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->wake = nullptr;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quillet
