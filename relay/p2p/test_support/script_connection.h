// Test helper: a Connection whose reads come from a script of chunks (each
// read returns at most one chunk, so a test decides how a reply is split)
// and whose writes are recorded. A chunk may also stand for a read error.
// One thread uses it.
#pragma once

#include <cstring>
#include <deque>
#include <vector>

#include "relay/net/connection.h"

namespace mirado {

class ScriptConnection : public Connection {
  public:
    ScriptConnection() : Connection(1) {}

    void addChunk(std::vector<uint8_t> bytes) { chunks_.push_back({std::move(bytes), false}); }
    void addReadError() { chunks_.push_back({{}, true}); }
    // What a write returns (default: everything written).
    void setWriteResult(int result) { writeResult_ = result; }
    const std::vector<uint8_t>& written() const { return written_; }
    size_t chunksLeft() const { return chunks_.size(); }

    void disconnect() override {}
    int openConnection(uint16_t) override { return 0; }
    int readData(uint8_t* buffer, uint32_t size, int) override {
        if (chunks_.empty()) return 0;
        Chunk& c = chunks_.front();
        if (c.error) {
            chunks_.pop_front();
            return -1;
        }
        const uint32_t n = size < c.bytes.size() ? size : static_cast<uint32_t>(c.bytes.size());
        memcpy(buffer, c.bytes.data(), n);
        c.bytes.erase(c.bytes.begin(), c.bytes.begin() + n);
        if (c.bytes.empty()) chunks_.pop_front();
        return static_cast<int>(n);
    }
    int readData(uint8_t*, uint32_t, sockaddr_in&, int) override { return -1; }
    int writeData(const uint8_t* buffer, uint32_t length, int) override {
        written_.insert(written_.end(), buffer, buffer + length);
        return writeResult_ < 0 ? static_cast<int>(length) : writeResult_;
    }
    int writeData(const char*, uint16_t, const uint8_t*, uint32_t, int) override { return -1; }
    int waitConnected(int) override { return 0; }
    int waitData(int) override { return chunks_.empty() ? 0 : 1; }
    int setOption(int, int) override { return 0; }
    int getOption(int, int*) override { return 0; }
    uint16_t getLocalPort() override { return 0; }

  private:
    struct Chunk {
        std::vector<uint8_t> bytes;
        bool error;
    };
    std::deque<Chunk> chunks_;
    std::vector<uint8_t> written_;
    int writeResult_ = -1;
};

}  // namespace mirado
