// The names of the Windows endpoints, shared by the transport and by
// diagnosis: the file endpoint-<module ID> in the per-user runtime directory,
// which names the listener's pipe \\.\pipe\veltrosa-<tag> (tag: 128 random
// bits in hex, nothing another user could guess).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace VeltrosaIPC {

inline constexpr std::size_t kPipeTagChars = 32;

// <directory>\endpoint-<module ID in 8 hex digits>.
std::wstring EndpointPath(const std::wstring& directory, int moduleId);

// The module ID a file name endpoint-<8 hex digits> stands for; false for any
// other name.
bool EndpointModuleOf(const std::wstring& fileName, int& moduleId) noexcept;

// \\.\pipe\veltrosa-<tag> for the kPipeTagChars characters at tag.
std::wstring PipeNameOf(const char* tag);

// Whether text, of size bytes, is a pipe tag as listeners write it.
bool IsPipeTag(const char* text, std::size_t size) noexcept;

}  // namespace VeltrosaIPC
