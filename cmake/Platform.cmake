# Platform facts shared by the subdirectories.
if(WIN32)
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
