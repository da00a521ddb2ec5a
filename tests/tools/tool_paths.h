// Where the tests find the tools: beside the test executable.
#pragma once

#include "child_process.h"

#include <string>

namespace toolstest {

inline std::string toolPath(const std::string& name)
{
#if defined(_WIN32)
    return testsupport::executableDir() + "\\" + name + ".exe";
#else
    return testsupport::executableDir() + "/" + name;
#endif
}

}  // namespace toolstest
