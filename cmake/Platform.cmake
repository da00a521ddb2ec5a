# Platform facts shared by the subdirectories.
if(WIN32)
  # Our own code: the Windows 8 API level (CancelIoEx, GetOverlappedResultEx,
  # the pipe process ids), wide-character API names, a lean <windows.h>
  # without min/max macros. Set on this directory and below, so every target
  # of ours has them and no host project that builds with our toolchain file
  # or adds us with add_subdirectory() gets them in its own code.
  add_compile_definitions(_WIN32_WINNT=0x0602 WINVER=0x0602 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  # Self-contained binaries: no C++ runtime DLL of ours in the host's process.
  set(VELTROSA_STATIC_RUNTIME_FLAGS -static -static-libgcc -static-libstdc++)
  # Wine needs no display and no debugger: a crash must fail its test.
  set(VELTROSA_WINE_ENV
    "WINEDEBUG=-all"
    "WINEDLLOVERRIDES=winedbg.exe,winemenubuilder.exe,mscoree,mshtml=d")
else()
  set(VELTROSA_STATIC_RUNTIME_FLAGS)
  set(VELTROSA_WINE_ENV)
  find_package(Threads REQUIRED)
endif()

# Relocatable Linux binaries: every RUNPATH is relative to the binary itself
# ($ORIGIN), in the build tree and once installed, so that a copied or
# installed pair of libraries loads from any folder.
if(NOT WIN32)
  set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
  file(RELATIVE_PATH veltrosa_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set(VELTROSA_LIBRARY_RPATH "$ORIGIN")
  # Programs: the install layout, and the build tree's lib/ when that differs.
  set(VELTROSA_PROGRAM_RPATH "$ORIGIN/${veltrosa_bin_to_lib}")
  if(NOT veltrosa_bin_to_lib STREQUAL "../lib")
    list(APPEND VELTROSA_PROGRAM_RPATH "$ORIGIN/../lib")
  endif()
endif()
