/*
 * Sends log lines to the host callback, at most one level deep per thread. The Line overloads load
 * the callback once into a local, so a SetCallback on another thread cannot turn it null between
 * test and call, then pass it to Deliver. Greet skips that load and uses its argument.
 */
#include "log_channel.h"

#include <cstring>
#include <string>

#include "host_call.h"
#include "thread_words.h"

namespace BrevaneSDK {
namespace {

// Set while this thread runs the log callback: a line that the callback's own
// calls into the library log is dropped instead of recursing into it.
bool InLogCallback() noexcept
{
    return GetThreadWord(ThreadWord::InLogCallback) != 0;
}

class LogCallScope {
public:
    LogCallScope() noexcept : entered_(!InLogCallback())
    {
        if (entered_) {
            SetThreadWord(ThreadWord::InLogCallback, 1);
        }
    }
    ~LogCallScope()
    {
        // Only the scope that set the mark clears it: a nested one doing so would let the still
        // running callback's later lines recurse.
        if (entered_) {
            SetThreadWord(ThreadWord::InLogCallback, 0);
        }
    }
    LogCallScope(const LogCallScope&) = delete;
    LogCallScope& operator=(const LogCallScope&) = delete;

    explicit operator bool() const noexcept { return entered_; }

private:
    bool entered_;
};

template <class... Args>
void Deliver(BrevaneLogCallback callback, int level, const char* format, Args... args) noexcept
{
    const LogCallScope scope;
    if (scope) {
        CallHost(callback, level, kLogTag, format, args...);
    }
}

}  // namespace

void LogChannel::Greet(BrevaneLogCallback callback) noexcept
{
    Deliver(callback, kLogState, "SetLogCallback Succeed.");
}

void LogChannel::Line(int level, const char* format) const
{
    if (BrevaneLogCallback callback = Current()) {
        Deliver(callback, level, format);
    }
}

void LogChannel::Line(int level, const char* format, int value) const
{
    if (BrevaneLogCallback callback = Current()) {
        Deliver(callback, level, format, value);
    }
}

void LogChannel::Line(int level, const char* format, long long value) const
{
    if (BrevaneLogCallback callback = Current()) {
        Deliver(callback, level, format, value);
    }
}

void LogChannel::Line(int level, const char* format, const char* bytes, std::size_t length) const
{
    BrevaneLogCallback callback = Current();
    // Deliver tests the mark again; testing here spares the copy for a line it would drop.
    if (callback != nullptr && !InLogCallback()) {
        // For "ab", a zero byte and "cd", length is 5 and shown becomes 2.
        const void* zero = length > 0 ? std::memchr(bytes, 0, length) : nullptr;
        const std::size_t shown =
            zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : length;
        // The copy lives until Deliver returns, so the host's pointer is valid only during the
        // callback.
        const std::string text(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : shown);
        Deliver(callback, level, format, text.c_str());
    }
}

}  // namespace BrevaneSDK
