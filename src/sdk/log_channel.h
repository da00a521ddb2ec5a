// The log channel to the host: a level, the tag, a printf-style format and at
// most one argument. The library never formats a line itself; without a
// callback every line is dropped.
#pragma once

#include <atomic>
#include <cstddef>

#include "VeltrosaSDK.h"

namespace BrevaneSDK {

inline constexpr char kLogTag[] = "[VeltrosaSDK]";

enum LogLevel : int {
    kLogTrace = 1,    // entry and exit of operations, requests and posts made
    kLogState = 3,    // results and changes of state
    kLogFailure = 4,  // failures
};

// Reads the callback at the moment of the line and calls it when it is set,
// except on a thread that is already inside the log callback: the lines of
// the callback's own calls into the library are dropped, not recursed into.
// What the callback throws is caught at the call (host_call.h). The argument
// keeps the exact type the format asks for (int, long long or a
// zero-terminated text), since the host reads it through va_arg.
class LogChannel {
public:
    void SetCallback(BrevaneLogCallback callback) noexcept { callback_.store(callback, std::memory_order_release); }
    // The one direct call of a newly set callback, under the same rules.
    static void Greet(BrevaneLogCallback callback) noexcept;
    // For a line whose argument costs a system call to get: skipped without a callback.
    bool Active() const noexcept { return Current() != nullptr; }

    void Line(int level, const char* format) const;
    void Line(int level, const char* format, int value) const;
    void Line(int level, const char* format, long long value) const;
    // "%s" with the length bytes at bytes, which need no zero byte: the host
    // gets a terminated copy of them up to the first zero byte, made only
    // when a callback is set.
    void Line(int level, const char* format, const char* bytes, std::size_t length) const;

private:
    BrevaneLogCallback Current() const noexcept { return callback_.load(std::memory_order_acquire); }

    // Written by Brevane_Log_Register on a host thread while any thread may log.
    std::atomic<BrevaneLogCallback> callback_{nullptr};
};

}  // namespace BrevaneSDK
