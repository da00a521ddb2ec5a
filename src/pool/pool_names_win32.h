// The names of a pool's named objects on Windows: every process that maps the
// same VeltrosaSDK.dll file, by whatever path, uses the same ones.
#pragma once

#include <cstddef>

namespace BrevaneSDK {

inline constexpr std::size_t kPoolPrefixChars = 96;

// "Global\VeltrosaSDK-pool-<file identity>-" for the DLL at dllPath; the slots'
// mutexes append the slot number, the word's mutex "word". False when the path
// is unusable.
bool PoolNamePrefix(const wchar_t* dllPath, wchar_t (&prefix)[kPoolPrefixChars]) noexcept;

}  // namespace BrevaneSDK
