// The frames of the raw baselines: the same 48-byte header and body that the
// IPC library puts on the wire, written and parsed without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace bench {

constexpr std::size_t kHeaderBytes = 48;

// A header announcing a body of bodyBytes.
struct FrameHeader {
    unsigned char bytes[kHeaderBytes];
    explicit FrameHeader(std::size_t bodyBytes, std::uint16_t kind = 1);
};

// Header and body with one sendmsg, as a writer without batching does; false
// when the peer is gone.
bool sendFrame(int fd, const FrameHeader& header, const char* body, std::size_t bodyBytes);

// Writes all of data, in as few writes as the socket takes; false when the peer is gone.
bool sendAll(int fd, const char* data, std::size_t size);

// Appends whole frames to a buffer, for the batched stream.
void appendFrame(std::vector<char>& out, std::size_t bodyBytes);

// Reads a stream into one large reused buffer and hands over every complete
// frame where it lies; grows only for a frame larger than the buffer.
class FrameReader {
public:
    using OnFrame = std::function<void(const char* body, std::size_t bodyBytes)>;
    explicit FrameReader(std::size_t capacity = 256 * 1024) : buffer_(capacity) {}

    // One read, then every complete frame. The read's result: 0 at end of
    // stream, negative on an error (EAGAIN for a non-blocking descriptor).
    long readSome(int fd, const OnFrame& onFrame);

    // Blocks until one whole frame has been handed over.
    bool readFrame(int fd, const OnFrame& onFrame);

private:
    std::size_t parse(const OnFrame& onFrame);

    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace bench
