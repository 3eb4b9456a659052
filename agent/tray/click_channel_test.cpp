#include "agent/tray/click_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/test_support/wait_until.h"

namespace brevalt::tray {
namespace {

using namespace std::chrono_literals;

TEST(ClickChannelTest, AClickWithNobodyWaitingIsDroppedAndNeverDeliveredLater) {
    ClickChannel channel;
    EXPECT_FALSE(channel.offer());
    EXPECT_FALSE(waitForClick({&channel}, 50ms).has_value());
}

TEST(ClickChannelTest, AWaitingTaskGetsTheIndexOfTheChannelClicked) {
    ClickChannel first, second, third;
    std::atomic<bool> waiting{false};
    std::optional<size_t> got;
    std::thread waiter([&] {
        waiting = true;
        got = waitForClick({&first, &second, &third});
    });
    // Offer until the waiter has registered; each refused offer is dropped.
    ASSERT_TRUE(waitUntil([&] { return second.offer(); }));
    waiter.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 1u);
    // The waiter took one click; nobody waits any more.
    EXPECT_FALSE(third.offer());
}

TEST(ClickChannelTest, OneWaitTakesOneClickOnly) {
    ClickChannel channel;
    std::optional<size_t> got;
    std::thread waiter([&] { got = waitForClick({&channel}); });
    ASSERT_TRUE(waitUntil([&] { return channel.offer(); }));
    waiter.join();
    EXPECT_FALSE(channel.offer());
}

TEST(ClickChannelTest, AChannelNotWaitedOnDropsItsClickWhileAnotherIsWaited) {
    ClickChannel waited, other;
    std::optional<size_t> got;
    std::thread waiter([&] { got = waitForClick({&waited}, 2s); });
    // Every offer of the other channel, up to the moment the waiter is
    // found registered, must be refused.
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_FALSE(other.offer());
        return waited.offer();
    }));
    waiter.join();
    EXPECT_EQ(got, std::optional<size_t>(0));
}

}  // namespace
}  // namespace brevalt::tray
