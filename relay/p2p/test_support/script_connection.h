// Test helper: a Connection whose reads come from a script of chunks (each
// read returns at most one chunk, so a test decides how a reply is split)
// and whose writes are recorded, as far as each write went. A chunk may
// also stand for a read error; a write may be told how far it goes.
// Any thread: a channel's looper may read and write it while the test
// scripts it and looks at what was written.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "relay/net/connection.h"

namespace mirado {

class ScriptConnection : public Connection {
  public:
    ScriptConnection() : Connection(1) {}

    void addChunk(std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> hold(lock_);
        chunks_.push_back({std::move(bytes), false});
    }
    void addReadError() {
        std::lock_guard<std::mutex> hold(lock_);
        chunks_.push_back({{}, true});
    }
    // What every write returns from now on (default -1: everything
    // written); only that many bytes are recorded.
    void setWriteResult(int result) {
        std::lock_guard<std::mutex> hold(lock_);
        writeResult_ = result;
        nextResults_.clear();
    }
    // What the next writes return, one each, before the lasting result.
    void queueWriteResult(int result) {
        std::lock_guard<std::mutex> hold(lock_);
        nextResults_.push_back(result);
    }
    std::vector<uint8_t> written() const {
        std::lock_guard<std::mutex> hold(lock_);
        return written_;
    }
    int writes() const {
        std::lock_guard<std::mutex> hold(lock_);
        return writes_;
    }
    size_t chunksLeft() const {
        std::lock_guard<std::mutex> hold(lock_);
        return chunks_.size();
    }

    void disconnect() override {}
    int openConnection(uint16_t) override { return 0; }
    int readData(uint8_t* buffer, uint32_t size, int) override {
        std::lock_guard<std::mutex> hold(lock_);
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
        std::lock_guard<std::mutex> hold(lock_);
        ++writes_;
        int result = writeResult_;
        if (!nextResults_.empty()) {
            result = nextResults_.front();
            nextResults_.pop_front();
        }
        if (result < 0) result = static_cast<int>(length);
        const uint32_t n = static_cast<uint32_t>(result) < length ? result : length;
        written_.insert(written_.end(), buffer, buffer + n);
        return result;
    }
    int writeData(const char*, uint16_t, const uint8_t*, uint32_t, int) override { return -1; }
    int waitConnected(int) override { return 0; }
    int waitData(int) override {
        std::lock_guard<std::mutex> hold(lock_);
        return chunks_.empty() ? 0 : 1;
    }
    int setOption(int, int) override { return 0; }
    int getOption(int, int*) override { return 0; }
    uint16_t getLocalPort() override { return 0; }

  private:
    struct Chunk {
        std::vector<uint8_t> bytes;
        bool error;
    };
    mutable std::mutex lock_;
    std::deque<Chunk> chunks_;
    std::vector<uint8_t> written_;
    std::deque<int> nextResults_;
    int writeResult_ = -1;
    int writes_ = 0;
};

}  // namespace mirado
