/*
 * Checks the two-ended queue that passes values between threads, then the indexing thread that
 * reports through one. Values queue in order, and the receiver polls without blocking, so a loop
 * tells "nothing yet" (Empty) from "nothing more" (Disconnected) by status. Dropping or
 * disconnecting the sender leaves queued values readable, while disconnecting the receiver
 * discards them and makes later sends fail. The threaded tests rely on this: they poll until
 * Disconnected, which needs the sender to be owned, and so destroyed, by the other thread.
 */
#include "channel.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store_index.hpp"

namespace quillet {
namespace {

TEST(Channel, DeliversInOrderWithoutWaiting) {
    auto [sender, receiver] = make_channel<int>();
    std::optional<int> out;
    EXPECT_EQ(receiver.try_receive(out), ReceiveStatus::Empty);
    EXPECT_FALSE(out);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sender.send(i), SendStatus::Sent);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(receiver.try_receive(out), ReceiveStatus::Received);
        EXPECT_EQ(out, i);
    }
    EXPECT_EQ(receiver.try_receive(out), ReceiveStatus::Empty);
}

TEST(Channel, DroppingTheSenderDisconnectsAfterTheQueueIsDrained) {
    auto [sender, receiver] = make_channel<std::string>();
    sender.send("last words");
    { auto gone = std::move(sender); }
    std::optional<std::string> out;
    ASSERT_EQ(receiver.try_receive(out), ReceiveStatus::Received);
    EXPECT_EQ(out, "last words");
    EXPECT_EQ(receiver.try_receive(out), ReceiveStatus::Disconnected);
    // Disconnected is a lasting state: asking again gives the same answer and not Empty.
    EXPECT_EQ(receiver.try_receive(out), ReceiveStatus::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndDropsTheValue) {
    auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(7);
    ASSERT_EQ(sender.send(value), SendStatus::Sent);
    // One count is the local pointer, the other the copy waiting in the queue, so the count shows
    // when the channel lets go of a value.
    EXPECT_EQ(value.use_count(), 2);
    receiver.disconnect();
    // Queued values go with the receiver.
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_EQ(sender.send(value), SendStatus::ReceiverGone);
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, MovedFromEndsAreDisconnected) {
    auto [sender, receiver] = make_channel<int>();
    Sender<int> other_sender = std::move(sender);
    EXPECT_EQ(sender.send(1), SendStatus::ReceiverGone);  // NOLINT(bugprone-use-after-move)
    Receiver<int> other_receiver = std::move(receiver);
    std::optional<int> out;
    EXPECT_EQ(receiver.try_receive(out), ReceiveStatus::Disconnected);  // NOLINT(bugprone-use-after-move)
    // The ends that were moved into still share the queue; using the emptied ones in between did
    // not disturb it.
    EXPECT_EQ(other_sender.send(2), SendStatus::Sent);
    EXPECT_EQ(other_receiver.try_receive(), 2);
}

TEST(Channel, KeepsOrderAcrossThreads) {
    auto [sender, receiver] = make_channel<int>();
    constexpr int count = 20000;
    // The thread must own the sender. Its end destroys the lambda and with it the sender, which is
    // what lets the loop below see Disconnected; a sender left in this scope would keep it polling
    // forever.
    std::thread producer([s = std::move(sender)]() mutable {
        for (int i = 0; i < count; ++i) s.send(i);
    });
    int expected = 0;
    std::optional<int> out;
    for (;;) {
        const ReceiveStatus status = receiver.try_receive(out);
        if (status == ReceiveStatus::Disconnected) break;
        if (status == ReceiveStatus::Empty) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(*out, expected);
        ++expected;
    }
    producer.join();
    EXPECT_EQ(expected, count);
}

// The picker sleeps until the indexing thread wakes it: every value and the
// sender's end must wake it, and nothing may wake it once it has gone.
TEST(Channel, WakesTheReceiverOnEverySendAndOnDisconnectOnly) {
    auto [sender, receiver] = make_channel<int>();
    int wakes = 0;
    receiver.set_wake([&wakes] { ++wakes; });
    sender.send(1);
    sender.send(2);
    // The counter is a plain int because sends, wakes and reads all happen on this thread.
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(receiver.try_receive(), 1);
    EXPECT_EQ(wakes, 2);
    sender.disconnect();
    EXPECT_EQ(wakes, 3);

    auto [late_sender, late_receiver] = make_channel<int>();
    int late_wakes = 0;
    late_receiver.set_wake([&late_wakes] { ++late_wakes; });
    late_receiver.disconnect();
    EXPECT_EQ(late_sender.send(3), SendStatus::ReceiverGone);
    late_sender.disconnect();
    // Neither the receiver's own disconnect, nor the refused send, nor the sender's later
    // disconnect ran the callback.
    EXPECT_EQ(late_wakes, 0);
}

TEST(IndexThread, SendsBatchesThenFinishedThenDisconnects) {
    // A store that does not exist: no batch, a failed walk.
    auto [sender, receiver] = make_index_channel();
    ASSERT_EQ(spawn_indexing_thread("/nonexistent/quillet-store", std::move(sender)), ThreadStart::Started);
    std::vector<IndexMessage> messages;
    std::optional<IndexMessage> out;
    for (;;) {
        const ReceiveStatus status = receiver.try_receive(out);
        if (status == ReceiveStatus::Disconnected) break;
        if (status == ReceiveStatus::Empty) {
            std::this_thread::yield();
            continue;
        }
        messages.push_back(std::move(*out));
    }
    // The failure arrives as an ordinary last message, so a reader learns of it before the
    // disconnect.
    ASSERT_EQ(messages.size(), 1U);
    const auto* finished = std::get_if<IndexMessage::Finished>(&messages[0].content);
    ASSERT_NE(finished, nullptr);
    EXPECT_TRUE(finished->failed);
}

}  // namespace
}  // namespace quillet
