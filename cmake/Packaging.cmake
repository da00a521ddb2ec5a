# Packages made with CPack from the install rules (cmake/Install.cmake):
#   Linux    .deb packages, one per group of components, and one .tar.gz
#   Windows  one .zip
#   cmake --build <build dir> --target package     (or cpack in the build dir)
# The components: Runtime (the shared libraries, LICENSE), Development (the
# header, the link name and import libraries, the CMake and pkg-config
# packages), Documentation (the guides and the examples) and Tools
# (brevane-service, veltrosa-demo, veltrosa-doctor).
set(VELTROSA_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${VELTROSA_DOC_DIR} COMPONENT Runtime)
install(FILES
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/docs/guide.md
  ${PROJECT_SOURCE_DIR}/docs/build.md
  ${PROJECT_SOURCE_DIR}/docs/performance.md
  DESTINATION ${VELTROSA_DOC_DIR} COMPONENT Documentation)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${VELTROSA_DOC_DIR}/examples COMPONENT Documentation)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The VeltrosaSDK authors")
set(CPACK_PACKAGE_CONTACT "The VeltrosaSDK authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Only what the install rules of these components put in; GoogleTest and any
# other subproject install nothing into a package.
set(CPACK_COMPONENTS_ALL Runtime Development Documentation Tools)
if(NOT TARGET brevane-service)
  list(REMOVE_ITEM CPACK_COMPONENTS_ALL Tools)
endif()
set(CPACK_STRIP_FILES OFF)  # the RelWithDebInfo symbols help a host's debugger

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)  # one .zip with everything
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_SYSTEM_NAME Linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)  # one .tar.gz with everything
  # One .deb per group, named the Debian way:
  #   libveltrosasdk1      the shared libraries (and the licence)
  #   libveltrosasdk-dev   header, link name, CMake and pkg-config packages,
  #                        the guides and the examples
  #   veltrosasdk-tools    brevane-service, veltrosa-demo and veltrosa-doctor
  # Installed under /usr; the RUNPATHs are relative, so /usr/bin finds /usr/lib.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libIPCMessage.so.1 is ours, in the same package: dpkg-shlibdeps finds it there.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libveltrosasdk${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libveltrosasdk-dev)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME veltrosasdk-tools)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
endif()

include(CPack)

cpack_add_component(Runtime DISPLAY_NAME "Shared libraries" GROUP Runtime)
cpack_add_component(Development DISPLAY_NAME "Header and link files" DEPENDS Runtime GROUP Development)
cpack_add_component(Documentation DISPLAY_NAME "Guides and examples" GROUP Development)
cpack_add_component(Tools DISPLAY_NAME "brevane-service, veltrosa-demo and veltrosa-doctor" DEPENDS Runtime GROUP Tools)
cpack_add_component_group(Runtime DESCRIPTION "VeltrosaSDK shared libraries")
cpack_add_component_group(Development DESCRIPTION "VeltrosaSDK development files")
cpack_add_component_group(Tools DESCRIPTION "The reference Brevane service and a demo host")
