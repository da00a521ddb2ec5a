/*
 * Builds, sends and splits length-prefixed frames on a stream socket. FrameHeader fills a fixed
 * header whose length field tells the receiver how many body bytes follow, and the sending
 * functions loop until partial writes are complete. On the receiving side FrameReader keeps its
 * unread bytes between begin_ and end_; parse hands over the whole frames and moves a partial one
 * to the front, so that the next read can append to it.
 */
#include "frames.h"

#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace bench {
namespace {

constexpr std::size_t kDataLenOffset = 40;

std::uint32_t dataLenOf(const char* header)
{
    std::uint32_t value;
    std::memcpy(&value, header + kDataLenOffset, sizeof value);
    return value;
}

}  // namespace

// Integers are copied in the machine's own byte order, so both ends must share it. The six fields
// fill bytes 16 to 39, right up to the length at 40; bytes not set here stay zero.
FrameHeader::FrameHeader(std::size_t bodyBytes, std::uint16_t kind)
{
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes, "VIPC", 4);
    bytes[4] = 1;
    bytes[6] = static_cast<unsigned char>(kind);
    const std::int32_t fields[6] = {0x860000, 0x960000, 0x860003, -1, -1, 0};
    std::memcpy(bytes + 16, fields, sizeof fields);
    const auto len = static_cast<std::uint32_t>(bodyBytes);
    std::memcpy(bytes + kDataLenOffset, &len, sizeof len);
    bytes[44] = 1;
}

// After false, part of the frame may already be out, so the stream can't carry another frame.
bool sendFrame(int fd, const FrameHeader& header, const char* body, std::size_t bodyBytes)
{
    iovec parts[2] = {{const_cast<unsigned char*>(header.bytes), kHeaderBytes},
                      {const_cast<char*>(body), bodyBytes}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = bodyBytes > 0 ? 2 : 1;
    std::size_t left = kHeaderBytes + bodyBytes;
    while (left > 0) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        left -= static_cast<std::size_t>(n);
        // A short write can end inside either part. With a 100-byte body and n = 60, the 48 header
        // bytes use up the first part, done falls to 12, and the body part moves on by 12 with 88
        // left.
        auto done = static_cast<std::size_t>(n);
        while (message.msg_iovlen > 0 && done >= message.msg_iov->iov_len) {
            done -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + done;
            message.msg_iov->iov_len -= done;
        }
    }
    return true;
}

bool sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void appendFrame(std::vector<char>& out, std::size_t bodyBytes)
{
    const FrameHeader header(bodyBytes);
    out.insert(out.end(), header.bytes, header.bytes + kHeaderBytes);
    out.resize(out.size() + bodyBytes, 'b');
}

// The body pointer is good only during onFrame, because later moves and reads reuse the buffer.
std::size_t FrameReader::parse(const OnFrame& onFrame)
{
    std::size_t frames = 0;
    while (end_ - begin_ >= kHeaderBytes) {
        const std::size_t bodyBytes = dataLenOf(buffer_.data() + begin_);
        const std::size_t total = kHeaderBytes + bodyBytes;
        if (end_ - begin_ < total) {
            // A 1 MiB body needs 1048624 bytes against the default 262144. Without growing, the
            // buffer would fill up and a zero-length read would look like end of stream.
            if (total > buffer_.size()) {
                buffer_.resize(total);
            }
            break;
        }
        onFrame(buffer_.data() + begin_ + kHeaderBytes, bodyBytes);
        begin_ += total;
        ++frames;
    }
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return frames;
}

long FrameReader::readSome(int fd, const OnFrame& onFrame)
{
    const ssize_t n = ::read(fd, buffer_.data() + end_, buffer_.size() - end_);
    if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        parse(onFrame);
    }
    return static_cast<long>(n);
}

// One read may bring several frames; all of them are handed over before this returns true.
bool FrameReader::readFrame(int fd, const OnFrame& onFrame)
{
    for (;;) {
        if (parse(onFrame) > 0) {
            return true;
        }
        const ssize_t n = ::read(fd, buffer_.data() + end_, buffer_.size() - end_);
        if (n <= 0) {
            return false;
        }
        end_ += static_cast<std::size_t>(n);
    }
}

}  // namespace bench
