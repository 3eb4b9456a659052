/*
 * Checks the helpers against worked values: roots, byte order, sequence wrap, send gaps, allocator
 * accounting, the lock wrapper and the clock. The allocator test compares against a count taken at
 * its start, since that count is shared by the process. The time test installs a manual clock and
 * then a scaled one, so long sleeps finish quickly.
 */
#include "relay/net/sct/sct_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <thread>

#include "relay/foundation/clock.h"

namespace sct {
namespace {

// The table sits on both sides of perfect squares (3 and 4, 8 and 9, 99 and 100) to catch a root
// rounded the wrong way; the 2^40 rows go past 32 bits.
TEST(SctUtilTest, SquareRootAndSpeedRuleTable) {
    struct Case {
        int64_t x, root;
    };
    for (const Case c : {Case{-5, 1},
                         {0, 1},
                         {3, 1},
                         {4, 2},
                         {8, 2},
                         {9, 3},
                         {99, 9},
                         {100, 10},
                         {1LL << 40, 1LL << 20},
                         {(1LL << 40) - 1, (1LL << 20) - 1}}) {
        EXPECT_EQ(sctSqrt(c.x), c.root) << c.x;
    }
    // 200 / root(x + 10) - 6
    EXPECT_EQ(sctSpeedRule(0), 200 / 3 - 6);
    // 90 + 10 has the exact root 10, giving 14; in the next case 200 / 1000 is 0, which leaves the
    // floor of -6.
    EXPECT_EQ(sctSpeedRule(90), 200 / 10 - 6);
    EXPECT_EQ(sctSpeedRule(1000000), 200 / 1000 - 6);
}

TEST(SctUtilTest, BytesSequencesQueueAndGaps) {
    const unsigned char a[] = {1, 2, 0x80};
    const unsigned char b[] = {1, 2, 0x7f};
    EXPECT_EQ(sctBytesCompare(a, a, 3), 0);
    EXPECT_EQ(sctBytesCompare(a, b, 3), 1);  // bytes compare unsigned
    EXPECT_EQ(sctBytesCompare(b, a, 3), -1);
    // The buffers differ in the third byte alone, so a length of 2 must find them equal.
    EXPECT_EQ(sctBytesCompare(a, b, 2), 0);

    EXPECT_EQ(sctSeqIncrease(5, 3), 8);
    EXPECT_EQ(sctSeqIncrease(0x7fffffff, 1), 0);  // 31-bit numbers wrap
    EXPECT_EQ(sctSeqIncrease(0, -1), 0x7fffffff);

    Socket socket;
    // The queued numbers cross the wrap, so number 0 is the third entry, at index 2.
    for (int32_t seq : {0x7ffffffe, 0x7fffffff, 0}) socket.sendQueue.emplace_back().seq = seq;
    ASSERT_NE(sctFindQueued(socket, 0), nullptr);
    EXPECT_EQ(sctFindQueued(socket, 0), &socket.sendQueue[2]);
    EXPECT_EQ(sctFindQueued(socket, 1), nullptr);

    int64_t smallest = 0;
    sctRecordSendGap(&smallest, 100, 100);  // no gap: not counted
    EXPECT_EQ(smallest, 0);
    // The gaps are 500, 300 and 1100: the first replaces the 0 that means none, the second is
    // smaller, and the third must leave 300 in place.
    sctRecordSendGap(&smallest, 100, 600);
    sctRecordSendGap(&smallest, 600, 900);
    sctRecordSendGap(&smallest, 900, 2000);
    EXPECT_EQ(smallest, 300);
}

TEST(SctUtilTest, TheAllocatorAccountsForEveryPacketBuffer) {
    const size_t before = sctMemoryInUse();
    EXPECT_EQ(sctmemerydebug(kMemoryAllocate, nullptr, 0), nullptr);
    EXPECT_EQ(sctmemerydebug(99, nullptr, 10), nullptr);
    void* block = sctmemerydebug(kMemoryAllocate, nullptr, 100);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xab, 100);
    EXPECT_EQ(sctMemoryInUse(), before + 100);
    // The size argument is 0 because a free takes the size from the block's own header.
    sctmemerydebug(kMemoryFree, block, 0);
    sctmemerydebug(kMemoryFree, nullptr, 0);
    EXPECT_EQ(sctMemoryInUse(), before);

    {
        // The inner braces end the buffer's life, so PacketBuffer's operator delete has run before
        // the last count is read.
        std::unique_ptr<PacketBuffer> buffer(new (std::nothrow) PacketBuffer);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(sctMemoryInUse(), before + sizeof(PacketBuffer));
    }
    EXPECT_EQ(sctMemoryInUse(), before);
}

TEST(SctUtilTest, TheLockWrapperTakesAndReleases) {
    std::mutex mutex;
    EXPECT_EQ(sctmutexdebug(kMutexLock, mutex), 0);
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_EQ(sctmutexdebug(kMutexUnlock, mutex), 0);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    // An unknown kind must leave the mutex untouched, which the try_lock after it confirms.
    EXPECT_EQ(sctmutexdebug(17, mutex), -1);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(SctUtilTest, TimeRoutinesFollowTheRelayClock) {
    mirado::ManualClock clock;
    mirado::ScopedClock installed(&clock);
    const int64_t start = sctNowUs();
    clock.advanceUs(2500);
    EXPECT_EQ(sctNowUs() - start, 2500);
    EXPECT_EQ(sctNowMs(), sctNowUs() / 1000);

    // A sleep lasts its time on the installed clock: the scaled clock runs
    // 100 times faster, so 2 s pass in about 20 ms.
    mirado::ScaledClock fast(100);
    mirado::ScopedClock scaled(&fast);
    const auto realStart = std::chrono::steady_clock::now();
    const int64_t clockStart = sctNowUs();
    sctSleepMs(2000);
    sctSleepUs(100000);
    // 2000 ms and 100000 us add up to 2100000 us on the installed clock.
    EXPECT_GE(sctNowUs() - clockStart, 2100000);
    // Without scaling the two sleeps would take 2.1 s, so finishing within 1 s shows that the wait
    // was converted.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(1));

    // The time itself changes from run to run, so just the shape of the text is checked.
    EXPECT_TRUE(
        std::regex_match(sctUtcText(false), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << sctUtcText(false);
    EXPECT_TRUE(std::regex_match(sctUtcText(true), std::regex(R"(\d{2}-\d{2}-\d{2}_\d{2}_\d{2})")))
        << sctUtcText(true);
}

}  // namespace
}  // namespace sct
