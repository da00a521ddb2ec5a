// What veltrosa-doctor asks of the system beyond the library's own code.
// doctor_platform_posix.cpp and doctor_platform_win32.cpp implement it.
#pragma once

#include "diagnosis.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Doctor {

// The name of the program a process runs, or "" when it cannot be read.
std::string ProcessName(std::uint32_t pid);

// The runtime directory the library uses now, and what is wrong with it.
RuntimeDirectory InspectRuntimeDirectory();

// Module IDs of the endpoints that exist now, where the system can list them.
std::vector<std::int32_t> ListedEndpoints();

// The VeltrosaSDK.dll beside this program (Windows); "" elsewhere.
std::string DefaultLibrary();

}  // namespace Doctor
