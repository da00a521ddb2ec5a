// The receive buffer of one stream: bytes read but not yet taken as frames.
// Frames are handed out as pointers into it, so it never moves while a frame
// is being delivered; it moves only in reserve() and consume().
//
// One byte past the bytes held is always allocated, so that a body that ends
// the buffer can still be followed by a zero byte while its handler runs.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace ipcmsg {

class ByteBuffer {
public:
    unsigned char* data() noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    unsigned char* end() noexcept { return data_.get() + size_; }
    // Bytes that may be read into at end(), the slack byte not counted.
    std::size_t room() const noexcept { return capacity_ > size_ ? capacity_ - size_ - 1 : 0; }

    // Makes the buffer hold at least `total` bytes from its start, and leaves
    // room to read into. Throws std::bad_alloc.
    void reserve(std::size_t total)
    {
        std::size_t wanted = (total > kChunk ? total : kChunk) + 1;
        if (wanted <= size_ + 1) {
            wanted = size_ + kChunk + 1;
        }
        if (wanted <= capacity_) {
            return;
        }
        std::unique_ptr<unsigned char[]> grown(new unsigned char[wanted]);
        if (size_ != 0) {
            std::memcpy(grown.get(), data_.get(), size_);
        }
        data_ = std::move(grown);
        capacity_ = wanted;
    }

    void commit(std::size_t count) noexcept { size_ += count; }

    // Drops the first count bytes. Gives a large block back once it is empty,
    // so that one big frame does not pin its memory for the stream's life.
    void consume(std::size_t count) noexcept
    {
        if (count == 0) {
            return;
        }
        size_ -= count;
        if (size_ != 0) {
            std::memmove(data_.get(), data_.get() + count, size_);
        } else if (capacity_ > kKeep) {
            data_.reset();
            capacity_ = 0;
        }
    }

    void clear() noexcept { size_ = 0; }

private:
    static constexpr std::size_t kChunk = 64 * 1024;
    static constexpr std::size_t kKeep = 1024 * 1024;

    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace ipcmsg
