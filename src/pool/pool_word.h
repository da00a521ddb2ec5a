// The platform seam of the module pool: the one 64-bit word that every process
// with the library loaded shares, and the kernel's record of which slots live
// processes hold. pool_word_posix.cpp keeps the word in a small file in the
// per-user runtime directory, read and written with pread/pwrite, and a slot's
// hold as a lock on one byte of that file; pool_word_win32.cpp keeps the word
// in the shared data section "Share" and a slot's hold as a file in the
// per-user runtime directory, opened without sharing. Either way the kernel
// drops a hold when its process dies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace BrevaneSDK {

// One attachment to the word. The process has one (OfProcess); another one in
// the same process holds slots as another process would, which tests use.
// Nothing here throws. Attaching waits at most a quarter of a second for
// another process's bookkeeping; nothing else waits longer than the patience
// it is given.
class PoolWord {
public:
    PoolWord() noexcept = default;
    ~PoolWord();  // Detach
    PoolWord(const PoolWord&) = delete;
    PoolWord& operator=(const PoolWord&) = delete;

    static PoolWord& OfProcess() noexcept;

    // The word as it is now; 0 when it cannot be read.
    std::uint64_t Read() noexcept;
    // Read for a log line, from any thread and with no lock, while another
    // thread may claim or release: never changes the attachment.
    std::uint64_t Peek() noexcept;
    // Keeps other processes from changing the word, or from taking or letting
    // go of slots while they hold it, until UnlockWord; false when that could
    // not be had within patience (the holds, not the word, keep slots apart,
    // so a caller then goes on regardless).
    bool LockWord(std::chrono::milliseconds patience) noexcept;
    void UnlockWord() noexcept;
    // Sets or clears bits, leaving every other bit as it is, and returns the
    // value stored.
    std::uint64_t SetBits(std::uint64_t bits) noexcept;
    std::uint64_t ClearBits(std::uint64_t bits) noexcept;

    // Takes slot for this attachment unless a live process (or this attachment)
    // holds it already; never waits. The hold ends with LetGo, Detach or the
    // process.
    bool Hold(int slot) noexcept;
    void LetGo(int slot) noexcept;
    bool Holds(int slot) noexcept;

    // Gives up every hold and the word itself, without waiting; the last
    // process to let go of the word takes it with it.
    void Detach() noexcept;

    struct Impl;  // the platform's state of one attachment

private:
    // Attached (again after a fork); null when the word cannot be had. With
    // refresh, an attachment that holds no slot first moves to the word the
    // path names now, should the one under it have gone away (POSIX).
    Impl* Attached(bool refresh = false) noexcept;
    // Drops an attachment inherited across fork; true when there was one.
    bool ForgetIfForked() noexcept;
    // impl_ as Peek may use it: an attachment is freed only once no Peek
    // that could have seen it is still reading.
    void Publish(Impl* impl) noexcept;
    Impl* impl_ = nullptr;
    std::atomic<Impl*> published_{nullptr};
    std::atomic<unsigned> peekers_{0};
};

}  // namespace BrevaneSDK
