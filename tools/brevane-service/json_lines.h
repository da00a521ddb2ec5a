// The JSON lines brevane-service prints, one object per line, and the writer
// that lets several threads print them without interleaving.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct TagIPCMessageItem;

namespace BrevaneService {

// A JSON string literal: quotes, backslashes, control and non-ASCII bytes escaped.
std::string JsonString(std::string_view text);

std::string ReadyLine();
std::string DoneLine(std::string_view command);
std::string ErrorLine(std::string_view message);
// Every field of the item in decimal, its dataLen bytes as lowercase hex and,
// when they are printable, as "text" too.
std::string ItemLine(std::string_view name, const TagIPCMessageItem& item);

// The bytes as a text when every one is printable ASCII (space to tilde), a
// tab, a line feed or a carriage return, leaving out one zero byte at their end
// (the SDK's bodies end in one); nothing otherwise, and for no bytes at all.
std::optional<std::string> PrintableText(const char* data, std::size_t size);

// What the list command knows of one host module.
struct ModuleEntry {
    std::int32_t moduleId = 0;
    bool connected = false;   // its endpoint takes a connection now
    bool registered = false;  // its last handshake was accepted, and it has not disconnected since
    // From its connect body (name, process ID, version), when it registered.
    std::string name;
    std::string pid;
    std::string version;
};
std::string ModuleLine(const ModuleEntry& entry);

class JsonLineWriter {
public:
    explicit JsonLineWriter(std::FILE* out) : out_(out) {}
    JsonLineWriter(const JsonLineWriter&) = delete;
    JsonLineWriter& operator=(const JsonLineWriter&) = delete;

    // Prints the line and a line end, and flushes, so that a reader at the
    // other end of a pipe sees each line as soon as it is written.
    void Write(const std::string& line);

private:
    std::mutex mutex_;
    std::FILE* out_;
};

}  // namespace BrevaneService
