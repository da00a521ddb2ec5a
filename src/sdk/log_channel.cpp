#include "log_channel.h"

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

}  // namespace BrevaneSDK
