# What CPack makes (`cmake --build BUILD --target package`): on Windows the
# zip a technician unpacks, kt47-VERSION-win64.zip with kt47.exe,
# kt47-setid.exe, LICENSE.txt and README.txt; elsewhere (`cpack -G DEB`) a
# .deb with kt47 and kt47-setid, the udev rule where udev reads it, the
# library and its headers, and the licence. Neither holds anything of the
# simulated bus. The components are those of Kt47Install.cmake and the
# tools' install rules, and Package: what only the packages install.
set(CPACK_PACKAGE_NAME kt47)
set(CPACK_PACKAGE_VENDOR "The KT47 tools developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tools and library for the KT47 module bus: give modules their IDs over USB")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Only the components named below, all in one package.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

if(KT47_D2XX STREQUAL "sim")
  # A build whose programs are on the simulated bus makes no package.
  return()
endif()

if(WIN32)
  # Flat, as it is unpacked: the programs beside their readme and licence.
  install(TARGETS kt47 kt47-setid RUNTIME DESTINATION . COMPONENT Package EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT Package EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt DESTINATION . RENAME README.txt
    COMPONENT Package EXCLUDE_FROM_ALL)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_kt47_windows win64)
  else()
    set(_kt47_windows win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  # Unpacked, one folder of the zip's name.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME kt47-${PROJECT_VERSION}-${_kt47_windows})
  set(CPACK_COMPONENTS_ALL Package)
else()
  # The udev rule where udev reads the rules of packages (an absolute path:
  # not below the prefix, so only the package installs it).
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/udev/60-kt47-ftdi.rules DESTINATION /lib/udev/rules.d
    COMPONENT Package EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kt47 RENAME copyright
    COMPONENT Package EXCLUDE_FROM_ALL)
  set(CPACK_GENERATOR DEB)
  set(CPACK_COMPONENTS_ALL Runtime Development Package)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The KT47 tools developers")
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    # The libraries the programs link (libftdi1, libusb, the C++ runtime),
  # named by dpkg-shlibdeps from the programs themselves.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(KT47_D2XX STREQUAL "libftdi")
    # Building against the installed library also needs their headers.
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libftdi1-dev, libusb-1.0-0-dev, pkg-config")
  endif()
endif()
include(CPack)
