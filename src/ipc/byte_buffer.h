// A growable block of bytes read but not yet taken as frames. Frames are
// handed out as pointers into it, so it never moves while a frame is being
// delivered; it moves only when it grows and in Consume().
//
// One byte past the bytes held is always allocated, so that a body that ends
// the buffer can still be followed by a zero byte while its handler runs.
// The block comes from realloc: a large one grows by remapping its pages, with
// no second copy alive at the same time.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace VeltrosaIPC {

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    ~ByteBuffer() { std::free(data_); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    void swap(ByteBuffer& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    unsigned char* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    unsigned char* end() noexcept { return data_ + size_; }
    // The bytes allocated, the slack byte included.
    std::size_t Capacity() const noexcept { return capacity_; }
    // Bytes that may be read into at end(), the slack byte not counted.
    std::size_t Room() const noexcept { return capacity_ > size_ ? capacity_ - size_ - 1 : 0; }

    // Makes room for `total` bytes from the start plus the slack byte; false
    // without memory (the buffer is then unchanged).
    bool ReserveExactly(std::size_t total) noexcept
    {
        if (total + 1 <= capacity_) {
            return true;
        }
        void* grown = std::realloc(data_, total + 1);
        if (grown == nullptr) {
            return false;
        }
        data_ = static_cast<unsigned char*>(grown);
        capacity_ = total + 1;
        return true;
    }

    // Makes the buffer hold at least `total` bytes from its start, and leaves
    // room to read into. Throws std::bad_alloc.
    void Reserve(std::size_t total)
    {
        std::size_t wanted = total > kChunk ? total : kChunk;
        if (wanted <= size_) {
            wanted = size_ + kChunk;
        }
        if (!ReserveExactly(wanted)) {
            throw std::bad_alloc();
        }
    }

    void Commit(std::size_t count) noexcept { size_ += count; }

    // Appends bytes that fit within capacity (the caller reserved them).
    void Append(const void* bytes, std::size_t count) noexcept
    {
        if (count != 0) {
            std::memcpy(data_ + size_, bytes, count);
            size_ += count;
        }
    }

    // Drops the first count bytes. Gives a large block back once it is empty,
    // so that one big frame does not pin its memory for the stream's life.
    void Consume(std::size_t count) noexcept
    {
        if (count == 0) {
            return;
        }
        size_ -= count;
        if (size_ != 0) {
            std::memmove(data_, data_ + count, size_);
        } else if (capacity_ > kKeep) {
            Release();
        }
    }

    void Clear() noexcept { size_ = 0; }

    // Gives the block back.
    void Release() noexcept
    {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

private:
    static constexpr std::size_t kChunk = 64 * 1024;
    static constexpr std::size_t kKeep = 1024 * 1024;

    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace VeltrosaIPC
