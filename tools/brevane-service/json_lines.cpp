#include "json_lines.h"

#include "IPCMessage.h"
#include "hex_codec.h"

namespace BrevaneService {

std::string JsonString(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // Control bytes and bytes that may not be valid UTF-8 go as escapes,
            // so the line is always valid JSON.
            if (byte < 0x20 || byte >= 0x7f) {
                out += "\\u00";
                out.push_back(digits[byte >> 4]);
                out.push_back(digits[byte & 0x0f]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string ReadyLine()
{
    return R"({"event":"ready"})";
}

std::string DoneLine(std::string_view command)
{
    return R"({"event":"done","command":)" + JsonString(command) + "}";
}

std::string ErrorLine(std::string_view message)
{
    return R"({"event":"error","message":)" + JsonString(message) + "}";
}

std::string ItemLine(std::string_view name, const TagIPCMessageItem& item)
{
    // The library never hands out a negative length or a null body with a
    // length; print no bytes rather than trust such an item.
    const bool hasBytes = item.data != nullptr && item.dataLen > 0;
    std::string line = R"({"event":"item","name":)" + JsonString(name);
    line += ",\"dstModuleId\":" + std::to_string(item.dstModuleId);
    line += ",\"srcModuleId\":" + std::to_string(item.srcModuleId);
    line += ",\"msgId\":" + std::to_string(item.msgId);
    line += ",\"syncMsgId\":" + std::to_string(item.syncMsgId);
    line += ",\"reserved\":" + std::to_string(item.reserved);
    line += ",\"tickCount\":" + std::to_string(item.tickCount);
    line += ",\"dataLen\":" + std::to_string(item.dataLen);
    line += ",\"itemFlag\":" + std::to_string(static_cast<unsigned>(item.itemFlag));
    line += ",\"data\":\"";
    if (hasBytes) {
        line += ToHex(item.data, static_cast<std::size_t>(item.dataLen));
    }
    line += "\"";
    if (hasBytes) {
        const std::optional<std::string> text = PrintableText(item.data, static_cast<std::size_t>(item.dataLen));
        if (text) {
            line += ",\"text\":" + JsonString(*text);
        }
    }
    line += "}";
    return line;
}

std::optional<std::string> PrintableText(const char* data, std::size_t size)
{
    if (data == nullptr || size == 0) {
        return std::nullopt;
    }
    if (data[size - 1] == '\0') {
        --size;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if ((byte < 0x20 || byte > 0x7e) && byte != '\t' && byte != '\n' && byte != '\r') {
            return std::nullopt;
        }
    }
    return std::string(data, size);
}

std::string ModuleLine(const ModuleEntry& entry)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(entry.moduleId));
    std::string line = R"({"event":"module","moduleId":")" + std::string(hex) + "\"";
    line += ",\"decimal\":" + std::to_string(entry.moduleId);
    line += std::string(",\"connected\":") + (entry.connected ? "true" : "false");
    line += std::string(",\"registered\":") + (entry.registered ? "true" : "false");
    if (entry.registered) {
        line += ",\"name\":" + JsonString(entry.name);
        line += ",\"pid\":" + JsonString(entry.pid);
        line += ",\"version\":" + JsonString(entry.version);
    }
    line += "}";
    return line;
}

void JsonLineWriter::Write(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

}  // namespace BrevaneService
