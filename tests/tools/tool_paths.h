// Where the tests find the tools: beside the test executable.
#pragma once

#include "child_process.h"

#include <string>

namespace ToolsTest {

inline std::string ToolPath(const std::string& name)
{
#if defined(_WIN32)
    return TestSupport::ExecutableDir() + "\\" + name + ".exe";
#else
    return TestSupport::ExecutableDir() + "/" + name;
#endif
}

}  // namespace ToolsTest
