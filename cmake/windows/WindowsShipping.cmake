# VeltrosaSDK.dll as it ships: a version resource, and beside the MinGW import
# library libVeltrosaSDK.dll.a an MSVC-style VeltrosaSDK.lib made from a .def
# file by the MinGW dlltool.
enable_language(RC)

set(VELTROSA_RC_VERSION "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${PROJECT_VERSION_TWEAK}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/VeltrosaSDK.rc.in ${PROJECT_BINARY_DIR}/VeltrosaSDK.rc @ONLY)
target_sources(VeltrosaSDK PRIVATE ${PROJECT_BINARY_DIR}/VeltrosaSDK.rc)

if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES ${VELTROSA_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
endif()
set(VELTROSA_MSVC_IMPORT_LIBRARY ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/VeltrosaSDK.lib)
set(veltrosa_def ${CMAKE_CURRENT_LIST_DIR}/VeltrosaSDK.def)
add_custom_command(OUTPUT ${VELTROSA_MSVC_IMPORT_LIBRARY}
  COMMAND ${CMAKE_DLLTOOL} --machine i386:x86-64 --input-def ${veltrosa_def}
          --dllname VeltrosaSDK.dll --output-lib ${VELTROSA_MSVC_IMPORT_LIBRARY}
  DEPENDS ${veltrosa_def}
  COMMENT "Generating the MSVC import library VeltrosaSDK.lib"
  VERBATIM)
add_custom_target(VeltrosaSDK_msvc_import_library ALL DEPENDS ${VELTROSA_MSVC_IMPORT_LIBRARY})
add_dependencies(VeltrosaSDK VeltrosaSDK_msvc_import_library)
