/*
 * Runs one fuzz input through a decoder twice, once whole and once cut in two, and requires both
 * runs to agree. The entry function reads a four-byte prefix that picks the decoder, the cut and
 * the stream settings; what follows is the data. Stream runs are compared by their recorded
 * listener calls, login runs by their single result number. Each run builds its own objects, so no
 * parser state carries over from the first run to the second.
 */
#include "relay/p2p/channel_wire_fuzz.h"

#include <cstring>
#include <string>
#include <vector>

#include "relay/net/fuzz_check.h"
#include "relay/p2p/data_channel_io_ctrl.h"
#include "relay/p2p/test_support/channel_recorder.h"
#include "relay/p2p/test_support/script_connection.h"
#include "relay/p2p/tevo_login_helper.h"

namespace mirado {
namespace {

constexpr uint32_t kCapacity = 1 << 16;

class NullOwner : public StreamOwner {
  public:
    void SetDevDisconn(bool, int) override {}
    void clearAppSequences() override {}
};

struct StreamRun {
    std::vector<ListenerEvent> events;
    uint32_t resyncs = 0;
};

// Feeds the data in reads that end at split and at size; a split of 0 makes it one read. A read is
// also cut to the free room, so data larger than the buffer arrives in several pieces even in the
// whole run.
StreamRun parseStream(const uint8_t* data, size_t size, size_t split, int dataType,
                      const char* id) {
    ChannelRecorder listener;
    NullOwner owner;
    sp<DataChannelIOCtrl> io = new DataChannelIOCtrl(&listener, 1, &owner);
    io->setDataBuffer(kCapacity);
    io->setStreamInfo(id, dataType);
    for (size_t at = 0; at < size;) {
        const size_t end = at < split ? split : size;
        size_t n = end - at;
        // With no free room n would be 0 and at would not move, so the loop depends on this reset
        // to make progress.
        if (io->freeBytes() == 0) io->resetDataBuffer();
        if (n > io->freeBytes()) n = io->freeBytes();
        memcpy(io->writePointer(), data + at, n);
        io->handleDataBytes(static_cast<int>(n));
        at += n;
    }
    for (const ListenerEvent& e : listener.named("fileItem"))
        fuzzRequire(e.bytes.size() <= 264, "channel wire", "file name not terminated");
    return {listener.events(), io->resyncCount()};
}

bool sameEvents(const std::vector<ListenerEvent>& a, const std::vector<ListenerEvent>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].ints != b[i].ints || a[i].bytes != b[i].bytes)
            return false;
    return true;
}

int loginResult(const uint8_t* data, size_t size, size_t split) {
    sp<ScriptConnection> connection = new ScriptConnection;
    sp<TevoLoginHelper> login = new TevoLoginHelper(1);
    login->requestLogin(connection, "admin", "pw", 0, 0, 2);
    if (split > 0 && split < size) {
        connection->addChunk(std::vector<uint8_t>(data, data + split));
        connection->addChunk(std::vector<uint8_t>(data + split, data + size));
    } else if (size > 0) {
        connection->addChunk(std::vector<uint8_t>(data, data + size));
    }
    int result = 0;
    // Each poll reads at most one chunk's worth; a reply waits for a new
    // length word after one without a result, so poll until the script ends.
    for (size_t polls = 0; polls < size + 4 && result == 0; ++polls) {
        result = login->haveResponse();
        if (connection->chunksLeft() == 0 && result == 0) result = login->haveResponse();
    }
    fuzzRequire(result == 0 || result == -1 || result == -3 || (result > 0 && result <= 0xFFFF),
                "channel wire", "login result out of range");
    return result;
}

}  // namespace

int FuzzChannelWireInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t target = data[0] & 1;
    // Little-endian, so bytes 0x2C 0x01 give 300; with 200 bytes of data the cut falls at 300 %
    // 200 = 100. Empty data is handled apart below, since a remainder by zero is undefined.
    const size_t splitSeed = data[1] | data[2] << 8;
    const int dataType = data[3] & 3;
    const char* id = (data[3] & 4) != 0 ? "xf00000001" : "ab00000001";
    data += 4;
    size -= 4;
    const size_t split = size == 0 ? 0 : splitSeed % size;
    if (target == kFuzzStream) {
        const StreamRun whole = parseStream(data, size, 0, dataType, id);
        const StreamRun pieces = parseStream(data, size, split, dataType, id);
        // After a resynchronisation the calls may depend on where the reads ended, so such runs
        // are checked only for what parseStream itself requires.
        if (whole.resyncs == 0 && pieces.resyncs == 0)
            fuzzRequire(sameEvents(whole.events, pieces.events), "channel wire",
                        "stream in two reads differs from one read");
    } else {
        const int whole = loginResult(data, size, 0);
        const int pieces = loginResult(data, size, split);
        fuzzRequire(whole == pieces, "channel wire", "split login reply differs");
    }
    return 0;
}

}  // namespace mirado
