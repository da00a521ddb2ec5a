#include "log_capture.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace SdkTest {
namespace {

std::mutex linesMutex;
std::vector<LogLine> lines;
std::atomic<LogHook> hook{nullptr};

}  // namespace

bool LogLine::operator==(const LogLine& other) const
{
    // The argument's type counts: int 5 and long long 5 both store number 5 but differ in arg.
    return level == other.level && tag == other.tag && format == other.format && arg == other.arg &&
           number == other.number && text == other.text;
}

std::ostream& operator<<(std::ostream& out, const LogLine& line)
{
    out << "{" << line.level << ", " << line.tag << ", \"" << line.format << "\"";
    switch (line.arg) {
    case LogLine::Arg::None: break;
    case LogLine::Arg::Int: out << ", int " << line.number; break;
    case LogLine::Arg::LongLong: out << ", long long " << line.number; break;
    case LogLine::Arg::Text: out << ", \"" << line.text << "\""; break;
    }
    return out << "}";
}

LogLine Line(int level, const char* format)
{
    LogLine line;
    line.level = level;
    line.tag = "[VeltrosaSDK]";
    line.format = format;
    return line;
}

LogLine Line(int level, const char* format, int value)
{
    LogLine line = Line(level, format);
    line.arg = LogLine::Arg::Int;
    line.number = value;
    return line;
}

LogLine LineLL(int level, const char* format, long long value)
{
    LogLine line = Line(level, format);
    line.arg = LogLine::Arg::LongLong;
    line.number = value;
    return line;
}

LogLine LineText(int level, const char* format, const std::string& text)
{
    LogLine line = Line(level, format);
    line.arg = LogLine::Arg::Text;
    line.text = text;
    return line;
}

extern "C" void CaptureLog(int level, const char* tag, const char* format, ...)
{
    LogLine line;
    line.level = level;
    line.tag = tag != nullptr ? tag : "(null)";
    line.format = format != nullptr ? format : "(null)";
    va_list args;
    va_start(args, format);
    // At most one argument is read, by the first specifier that matches; a format with none of the
    // three leaves arg at None.
    if (format != nullptr && std::strstr(format, "%lld") != nullptr) {
        line.arg = LogLine::Arg::LongLong;
        line.number = va_arg(args, long long);
    } else if (format != nullptr && std::strstr(format, "%d") != nullptr) {
        line.arg = LogLine::Arg::Int;
        line.number = va_arg(args, int);
    } else if (format != nullptr && std::strstr(format, "%s") != nullptr) {
        line.arg = LogLine::Arg::Text;
        const char* text = va_arg(args, const char*);
        line.text = text != nullptr ? text : "(null)";
    }
    va_end(args);
    {
        // The lock ends with this block because the mutex is not recursive: a hook that logs or
        // reads the lines under it would deadlock.
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(line);
    }
    // Loaded once, so a concurrent SetLogHook(nullptr) cannot null the pointer between test and
    // call.
    if (LogHook current = hook.load()) {
        current(line);
    }
}

std::vector<LogLine> CapturedLines()
{
    std::lock_guard<std::mutex> lock(linesMutex);
    return lines;
}

void ClearCapturedLines()
{
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.clear();
}

void SetLogHook(LogHook next)
{
    hook.store(next);
}

}  // namespace SdkTest
