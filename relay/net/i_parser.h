// IParser: base of the parsers that turn a byte stream read in arbitrary
// pieces into whole messages. It owns one receive buffer; the owner reads
// new bytes straight into its free tail and calls handleDataBytes with the
// count, the subclass's handling() consumes the complete messages it finds,
// and the unconsumed rest moves to the front.
//
// Feeding: when freeBytes() is 0, call resetDataBuffer() first; read at most
// freeBytes() bytes into writePointer(); on a read of n > 0 bytes call
// handleDataBytes(n).
//
// Not thread-safe: one thread at a time uses a parser.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirado {

class IParser {
  public:
    IParser() = default;
    explicit IParser(unsigned size);
    virtual ~IParser();
    IParser(const IParser&) = delete;
    IParser& operator=(const IParser&) = delete;

    // Empties the buffer; returns the capacity.
    virtual int resetDataBuffer();

    // Counts n newly read bytes and runs handling() over everything held.
    // A negative n, or more bytes than were free, empties the buffer (the
    // latter is logged) and returns the capacity. Otherwise returns
    // handling()'s non-zero result as it stands (nothing moved), or the
    // number of bytes kept for the next read.
    virtual int handleDataBytes(int n);

    // Replaces the buffer by an empty one of size bytes. Returns 0, or -1
    // (buffer unchanged) when it cannot be allocated.
    int setDataBuffer(unsigned long size);

    uint8_t* buffer() const { return buffer_; }
    uint8_t* writePointer() const { return buffer_ + used_; }
    uint32_t usedBytes() const { return used_; }
    uint32_t freeBytes() const { return free_; }
    uint32_t capacity() const { return capacity_; }

  protected:
    // One complete message; the result convention belongs to the subclass.
    virtual int onParse(uint8_t* data, uint32_t size) = 0;
    // On entry *consumed is 0 and *remaining the bytes held. Walk from
    // offset *consumed, hand each complete message to onParse, and set
    // *consumed to the first unused byte and *remaining to the bytes after
    // it. Return 0 to keep the rest, anything else to leave the buffer as is.
    virtual int handling(uint32_t* consumed, uint32_t* remaining) = 0;

  private:
    uint32_t used_ = 0;
    uint32_t free_ = 0;
    uint32_t capacity_ = 0;
    uint8_t* buffer_ = nullptr;
};

}  // namespace mirado
