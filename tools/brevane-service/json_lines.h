// The JSON lines brevane-service prints, one object per line, and the writer
// that lets several threads print them without interleaving.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

struct TagIPCMessageItem;

namespace brevane {

// A JSON string literal: quotes, backslashes, control and non-ASCII bytes escaped.
std::string jsonString(std::string_view text);

std::string readyLine();
std::string doneLine(std::string_view command);
std::string errorLine(std::string_view message);
// Every field of the item in decimal, and its dataLen bytes as lowercase hex.
std::string itemLine(std::string_view name, const TagIPCMessageItem& item);

class JsonLineWriter {
public:
    explicit JsonLineWriter(std::FILE* out) : out_(out) {}
    JsonLineWriter(const JsonLineWriter&) = delete;
    JsonLineWriter& operator=(const JsonLineWriter&) = delete;

    // Prints the line and a line end, and flushes, so that a reader at the
    // other end of a pipe sees each line as soon as it is written.
    void write(const std::string& line);

private:
    std::mutex mutex_;
    std::FILE* out_;
};

}  // namespace brevane
