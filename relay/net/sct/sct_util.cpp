#include "relay/net/sct/sct_util.h"

#include <sys/select.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "relay/foundation/clock.h"

namespace sct {
namespace {

// Made on first use and never destroyed, so buffers freed during process
// exit still find it.
std::mutex& memoryLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
size_t gMemoryInUse = 0;

// What sctmutexdebug took and released, by this thread and by all.
thread_local SCTLockCounts tLockCounts;
std::atomic<uint64_t> gTakes{0}, gReleases{0};

// Each block remembers its size in front of the caller's bytes.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

// Rounds down to whole microseconds, so a real wait shorter than 1 us becomes a zero timeout and
// select returns at once.
void waitWithoutDescriptors(Nanos clockNs) {
    if (clockNs <= 0) return;
    const auto real = std::chrono::duration_cast<std::chrono::microseconds>(RealWait(clockNs));
    // The microsecond part must stay below a million: 2500000 us splits into 2 s and 500000 us.
    timeval left{static_cast<time_t>(real.count() / 1000000),
                 static_cast<suseconds_t>(real.count() % 1000000)};
    // Linux counts the time left down, so an interrupted wait goes on.
    while (::select(0, nullptr, nullptr, nullptr, &left) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Because this form is noexcept, a null result makes the new expression yield null without running
// the constructor.
void* PacketBuffer::operator new(size_t n, const std::nothrow_t&) noexcept {
    return sctmemerydebug(kMemoryAllocate, nullptr, n);
}

void PacketBuffer::operator delete(void* pointer) noexcept {
    sctmemerydebug(kMemoryFree, pointer, 0);
}

void* sctmemerydebug(int kind, void* pointer, size_t n) {
    std::lock_guard<std::mutex> hold(memoryLock());
    if (kind == kMemoryAllocate) {
        // The upper bound keeps n + kBlockHeader from wrapping round to a tiny allocation.
        if (n == 0 || n > SIZE_MAX - kBlockHeader) return nullptr;
        auto* block = static_cast<unsigned char*>(std::malloc(n + kBlockHeader));
        if (block == nullptr) return nullptr;
        std::memcpy(block, &n, sizeof n);
        gMemoryInUse += n;
        // The header is as long as the strictest ordinary alignment, so the caller's pointer stays
        // as well aligned as malloc's.
        return block + kBlockHeader;
    }
    if (kind == kMemoryFree && pointer != nullptr) {
        // Steps back to the address malloc gave, so the pointer must be one returned by the
        // allocate branch.
        auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
        size_t size;
        std::memcpy(&size, block, sizeof size);
        gMemoryInUse -= size;
        std::free(block);
    }
    return nullptr;
}

size_t sctMemoryInUse() {
    std::lock_guard<std::mutex> hold(memoryLock());
    return gMemoryInUse;
}

int sctmutexdebug(int kind, std::mutex& mutex) {
    if (kind == kMutexLock) {
        mutex.lock();
        ++tLockCounts.takes;
        gTakes.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (kind == kMutexUnlock) {
        ++tLockCounts.releases;
        gReleases.fetch_add(1, std::memory_order_relaxed);
        mutex.unlock();
        return 0;
    }
    return -1;
}

SCTLockCounts sctLockCounts(bool thisThreadOnly) {
    if (thisThreadOnly) return tLockCounts;
    return SCTLockCounts{gTakes.load(), gReleases.load()};
}

void GlobalLock::lock() {
    sctmutexdebug(kMutexLock, mutex_);
}

void GlobalLock::unlock() {
    sctmutexdebug(kMutexUnlock, mutex_);
}

int64_t sctSqrt(int64_t x) {
    // Zero and negative input end here too, so the root is at least 1 and sctSpeedRule can divide
    // by it.
    if (x < 4) return 1;
    int64_t root = x;
    int64_t next = (root + 1) / 2;
    // Estimates fall until one no longer shrinks: for 8 they run 8, 4, 3, 2, and the next would be
    // 3, so 2 is the root.
    while (next < root) {
        root = next;
        next = (root + x / root) / 2;
    }
    return root;
}

int64_t sctSpeedRule(int64_t x) {
    // Whole-number division: x = 0 gives 200 / 3 - 6 = 60, a root of 34 gives -1, and roots above
    // 200 give -6.
    return 200 / sctSqrt(x + 10) - 6;
}

int sctBytesCompare(const void* a, const void* b, size_t n) {
    // memcmp promises just a sign, so the result is reduced to -1, 0 or 1.
    const int order = std::memcmp(a, b, n);
    return (order > 0) - (order < 0);
}

int32_t sctSeqIncrease(int32_t seq, int32_t n) {
    return SeqAdd(seq, n);
}

OutPacket* sctFindQueued(Socket& socket, int32_t seq) {
    for (OutPacket& packet : socket.sendQueue) {
        // Matches by equality, so a queue that runs across the sequence wrap needs no special
        // care. The result points into the queue, not at a copy.
        if (packet.seq == seq) return &packet;
    }
    return nullptr;
}

void sctRecordSendGap(int64_t* smallest, Nanos previousSend, Nanos thisSend) {
    if (smallest == nullptr) return;
    const int64_t gap = thisSend - previousSend;
    if (gap > 0 && (*smallest == 0 || gap < *smallest)) *smallest = gap;
}

void sctDebugHook(const char*) {}

int64_t sctNowUs() {
    return mirado::GetClock().nowUs();
}

int64_t sctNowMs() {
    return sctNowUs() / 1000;
}

void sctSleepUs(int64_t us) {
    waitWithoutDescriptors(us * 1000);
}

void sctSleepMs(int64_t ms) {
    waitWithoutDescriptors(ms * kMs);
}

std::string sctUtcText(bool fileName) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[80];
    if (fileName) {
        // tm_year counts from 1900 and tm_mon from 0, so 2024 is stored as 124 and printed as 24.
        std::snprintf(text, sizeof text, "%02d-%02d-%02d_%02d_%02d", utc.tm_year % 100,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    }
    return text;
}

}  // namespace sct
