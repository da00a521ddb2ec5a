// Records what the SDK hands its log callback: level, tag, format and the one
// argument, read with the type the format names.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace SdkTest {

struct LogLine {
    int level = 0;
    std::string tag;
    std::string format;
    enum class Arg { None, Int, LongLong, Text } arg = Arg::None;
    long long number = 0;
    std::string text;

    bool operator==(const LogLine& other) const;
};

std::ostream& operator<<(std::ostream& out, const LogLine& line);

// Expected lines; the tag is always "[VeltrosaSDK]".
LogLine Line(int level, const char* format);
LogLine Line(int level, const char* format, int value);
LogLine LineLL(int level, const char* format, long long value);
LogLine LineText(int level, const char* format, const std::string& text);

// The C callback to register; it records into a process-wide list.
extern "C" void CaptureLog(int level, const char* tag, const char* format, ...);

std::vector<LogLine> CapturedLines();
void ClearCapturedLines();

// Called with every line after it has been recorded (for re-entry tests); set
// to null to stop.
using LogHook = void (*)(const LogLine& line);
void SetLogHook(LogHook hook);

}  // namespace SdkTest
