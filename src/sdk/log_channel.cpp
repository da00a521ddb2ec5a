#include "log_channel.h"

#include <cstring>
#include <string>

namespace BrevaneSDK {

void LogChannel::Line(int level, const char* format) const
{
    if (BrevaneLogCallback callback = Current()) {
        callback(level, kLogTag, format);
    }
}

void LogChannel::Line(int level, const char* format, int value) const
{
    if (BrevaneLogCallback callback = Current()) {
        callback(level, kLogTag, format, value);
    }
}

void LogChannel::Line(int level, const char* format, long long value) const
{
    if (BrevaneLogCallback callback = Current()) {
        callback(level, kLogTag, format, value);
    }
}

void LogChannel::Line(int level, const char* format, const char* text) const
{
    if (BrevaneLogCallback callback = Current()) {
        callback(level, kLogTag, format, text);
    }
}

void LogChannel::Line(int level, const char* format, const char* bytes, std::size_t length) const
{
    if (BrevaneLogCallback callback = Current()) {
        const void* zero = length > 0 ? std::memchr(bytes, 0, length) : nullptr;
        const std::size_t shown =
            zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : length;
        const std::string text(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : shown);
        callback(level, kLogTag, format, text.c_str());
    }
}

}  // namespace BrevaneSDK
