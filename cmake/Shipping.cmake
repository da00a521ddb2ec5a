# What the shipped binaries carry besides their code: library versions and
# relative RUNPATHs on Linux; on Windows the version resource of the DLL and an
# import library for MSVC users.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/WindowsShipping.cmake)
else()
  # libVeltrosaSDK.so.1.0.0.6 with SONAME libVeltrosaSDK.so.1; the same for the
  # IPC library, which installs beside it and is found there through $ORIGIN.
  foreach(library VeltrosaSDK IPCMessage)
    set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endforeach()
  # The same RUNPATH in the build tree as once installed (bin/ and lib/ are
  # siblings in both), so nothing is rewritten at install and CMake pads
  # nothing: a padded RUNPATH ends in an empty entry, which means the current
  # directory to the loader.
  foreach(target VeltrosaSDK brevane-service veltrosa-demo)
    if(TARGET ${target})
      if(target STREQUAL "VeltrosaSDK")
        set(rpath "${VELTROSA_LIBRARY_RPATH}")
      else()
        set(rpath "${VELTROSA_PROGRAM_RPATH}")
      endif()
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}" BUILD_WITH_INSTALL_RPATH ON)
    endif()
  endforeach()
endif()
