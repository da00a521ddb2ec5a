# Install rules and the packages a host finds us with:
#   find_package(VeltrosaSDK CONFIG)  ->  VeltrosaSDK::VeltrosaSDK
#   pkg-config VeltrosaSDK
# Both work from the install tree wherever it is moved, and the CMake package
# also from the build tree (VeltrosaSDK_DIR=<build directory>).
include(CMakePackageConfigHelpers)

set(VELTROSA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VeltrosaSDK)

install(FILES ${PROJECT_SOURCE_DIR}/include/VeltrosaSDK.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# The library: on Linux libVeltrosaSDK.so.1 (and libIPCMessage.so.1, which it
# loads from beside itself) in lib/; on Windows the DLL in bin/, the import
# libraries in lib/.
install(TARGETS VeltrosaSDK EXPORT VeltrosaSDKTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(NOT WIN32)
  # Only for the SDK to load: no header and no link name for hosts.
  install(TARGETS IPCMessage EXPORT VeltrosaSDKTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP)
endif()
if(WIN32)
  install(FILES ${VELTROSA_MSVC_IMPORT_LIBRARY}
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
endif()

install(EXPORT VeltrosaSDKTargets NAMESPACE VeltrosaSDK::
  DESTINATION ${VELTROSA_CMAKE_DIR} COMPONENT Development)
export(EXPORT VeltrosaSDKTargets NAMESPACE VeltrosaSDK::
  FILE ${PROJECT_BINARY_DIR}/VeltrosaSDKTargets.cmake)

# The reference service and the demo, for host developers and their tests
# (VeltrosaSDK::brevane-service). Their targets have a file of their own in
# the Tools component, so that the package still loads where only the
# library and its development files are installed (libveltrosasdk-dev without
# veltrosasdk-tools).
if(TARGET brevane-service)
  install(TARGETS brevane-service veltrosa-demo EXPORT VeltrosaSDKToolsTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  install(EXPORT VeltrosaSDKToolsTargets NAMESPACE VeltrosaSDK::
    DESTINATION ${VELTROSA_CMAKE_DIR} COMPONENT Tools)
  export(EXPORT VeltrosaSDKToolsTargets NAMESPACE VeltrosaSDK::
    FILE ${PROJECT_BINARY_DIR}/VeltrosaSDKToolsTargets.cmake)
endif()

if(WIN32)
  set(VELTROSA_PACKAGE_DEPENDENCIES "")
else()
  # libIPCMessage links the thread library.
  set(VELTROSA_PACKAGE_DEPENDENCIES "find_dependency(Threads)")
endif()
# Only a Windows install tree has it.
set(VELTROSA_MSVC_IMPLIB ${CMAKE_INSTALL_LIBDIR}/VeltrosaSDK.lib)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/VeltrosaSDKConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VeltrosaSDKConfig.cmake
  INSTALL_DESTINATION ${VELTROSA_CMAKE_DIR}
  PATH_VARS VELTROSA_MSVC_IMPLIB)
# A host built for 1.x works with any later 1.x library.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VeltrosaSDKConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/VeltrosaSDKConfig.cmake
  ${PROJECT_BINARY_DIR}/VeltrosaSDKConfigVersion.cmake
  DESTINATION ${VELTROSA_CMAKE_DIR} COMPONENT Development)

# pkg-config: every path relative to the .pc file, so the tree can move.
file(RELATIVE_PATH VELTROSA_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VELTROSA_PC_TO_PREFIX "${VELTROSA_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/VeltrosaSDK.pc.in
  ${PROJECT_BINARY_DIR}/VeltrosaSDK.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/VeltrosaSDK.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
include(${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake)
