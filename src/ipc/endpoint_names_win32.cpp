#include "endpoint_names_win32.h"

namespace VeltrosaIPC {
namespace {

constexpr wchar_t kEndpointStem[] = L"endpoint-";
constexpr std::size_t kEndpointStemChars = sizeof kEndpointStem / sizeof kEndpointStem[0] - 1;

std::wstring Hex8(std::uint32_t value)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text(8, L'0');
    for (int i = 7; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return text;
}

}  // namespace

std::wstring EndpointPath(const std::wstring& directory, int moduleId)
{
    return directory + L"\\" + kEndpointStem + Hex8(static_cast<std::uint32_t>(moduleId));
}

bool EndpointModuleOf(const std::wstring& fileName, int& moduleId) noexcept
{
    if (fileName.size() != kEndpointStemChars + 8 || fileName.compare(0, kEndpointStemChars, kEndpointStem) != 0) {
        return false;
    }
    std::uint32_t value = 0;
    for (std::size_t i = kEndpointStemChars; i < fileName.size(); ++i) {
        const wchar_t c = fileName[i];
        // Lower-case digits only, as EndpointPath writes them.
        const int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
        if (digit < 0) {
            return false;
        }
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    moduleId = static_cast<int>(value);
    return true;
}

std::wstring PipeNameOf(const char* tag)
{
    std::wstring name = L"\\\\.\\pipe\\veltrosa-";
    name.append(tag, tag + kPipeTagChars);
    return name;
}

bool IsPipeTag(const char* text, std::size_t size) noexcept
{
    if (size != kPipeTagChars) {
        return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace VeltrosaIPC
