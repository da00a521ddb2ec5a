// The bytes of frames waiting for their connection's stream, in wire order.
// One block of fixed capacity, taken on first use and kept: queuing allocates
// nothing after that. While a writer sends from the front without the lock,
// bytes are only added behind it (appendable), never moved.
#pragma once

#include "transport.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace VeltrosaIPC {

class SendQueue {
public:
    static constexpr std::size_t kCapacity = 256 * 1024;

    bool empty() const noexcept { return begin_ == end_; }
    std::size_t size() const noexcept { return end_ - begin_; }
    const unsigned char* data() const noexcept { return bytes_.get() + begin_; }

    // True when count more bytes fit, moving what is held to the front if
    // mayMove (no writer is sending from it).
    bool Fits(std::size_t count, bool mayMove) const noexcept { return count <= kCapacity - (mayMove ? size() : end_); }

    // Adds the parts behind what is held; false (nothing added) when they do
    // not fit or the block cannot be had.
    bool Append(const ConstBuffer* parts, std::size_t count, std::size_t total, bool mayMove) noexcept
    {
        return Insert(size(), parts, count, total, mayMove);
    }

    // Puts the parts at offset `at` of what is held, moving the bytes behind
    // it back. Only while no writer sends from the queue.
    bool Insert(std::size_t at, const ConstBuffer* parts, std::size_t count, std::size_t total, bool mayMove) noexcept
    {
        if (!Fits(total, mayMove) || !Allocate()) {
            return false;
        }
        if (kCapacity - end_ < total) {
            Compact();
        }
        unsigned char* const place = bytes_.get() + begin_ + at;
        const std::size_t behind = size() - at;
        if (behind != 0) {
            std::memmove(place + total, place, behind);
        }
        std::size_t offset = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (parts[i].size != 0) {
                std::memcpy(place + offset, parts[i].data, parts[i].size);
                offset += parts[i].size;
            }
        }
        end_ += total;
        return true;
    }

    // Drops the first count bytes (sent).
    void Consume(std::size_t count) noexcept
    {
        begin_ += count;
        if (begin_ == end_) {
            begin_ = end_ = 0;
        }
    }

    // Moves what is held to the front. Only while no writer sends from it.
    void Compact() noexcept
    {
        if (begin_ != 0) {
            std::memmove(bytes_.get(), bytes_.get() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        }
    }

private:
    bool Allocate() noexcept
    {
        if (!bytes_) {
            bytes_.reset(new (std::nothrow) unsigned char[kCapacity]);
        }
        return bytes_ != nullptr;
    }

    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace VeltrosaIPC
