# 64-bit Windows, cross-built with MinGW-w64 (the -posix flavour: its libstdc++
# has std::thread and std::mutex) and run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELTROSA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELTROSA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELTROSA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELTROSA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VELTROSA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELTROSA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${VELTROSA_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${VELTROSA_MINGW_TRIPLE}-dlltool CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VELTROSA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler only: the Windows API level and macros our own code builds
# with are set by cmake/Platform.cmake on our targets, so that a host project
# built with this file keeps its own.

# ctest, add_test(COMMAND <target>) and gtest_discover_tests run every .exe through
# Wine, with a prefix of its own inside the build directory.
set(VELTROSA_WINE /usr/lib/wine/wine64 CACHE FILEPATH "The wine64 loader")
set(VELTROSA_WINESERVER /usr/lib/wine/wineserver CACHE FILEPATH "The wineserver")
set(VELTROSA_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix CACHE PATH "Wine prefix used by the tests")
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh ${VELTROSA_WINE_PREFIX} ${VELTROSA_WINE} ${VELTROSA_WINESERVER})
