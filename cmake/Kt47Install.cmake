# The library for other programs, as `cmake --install` puts it under the
# prefix: the headers below include/kt47 (module/, master/, judgement/, bus/,
# platform/Platform.h, d2xx/d2xx.h and d2xx/Driver.h, by the tree's own paths, so that a
# program with the prefix's include/ on its path writes <kt47/master/KT47.h>), the static libraries, the D2XX
# backend that KT47_D2XX chose and the simulated bus's, the CMake package
# KT47 and the pkg-config files kt47.pc and kt47-simulated.pc: the component
# Development, the simulated bus's part Simulated (the tools are Runtime, the
# Python modules Python).
#
#   KT47::kt47            the library with the chosen backend (kt47.pc)
#   KT47::kt47_simulated  the library on the simulated bus, set up by KT47_SIM
#                         (kt47-simulated.pc)
#   KT47::module, KT47::master, KT47::judgement, KT47::bus, KT47::d2xx_NAME: the parts
include(CMakePackageConfigHelpers)

foreach(_dir CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_BINDIR)
  if(IS_ABSOLUTE "${${_dir}}")
    message(FATAL_ERROR "${_dir} is a folder below the install prefix, not '${${_dir}}'")
  endif()
endforeach()
set(_kt47_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KT47)

foreach(_dir module master judgement bus)
  file(GLOB _headers ${PROJECT_SOURCE_DIR}/kt47/${_dir}/*.h)
  install(FILES ${_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kt47/${_dir} COMPONENT Development)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/kt47/platform/Platform.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kt47/platform
  COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/kt47/d2xx/d2xx.h ${PROJECT_SOURCE_DIR}/kt47/d2xx/Driver.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kt47/d2xx
  COMPONENT Development)

# The whole library on one backend: what a program links.
foreach(_variant "kt47;${KT47_D2XX}" "kt47_simulated;sim")
  list(GET _variant 0 _name)
  list(GET _variant 1 _backend)
  add_library(${_name}_library INTERFACE)
  target_link_libraries(${_name}_library INTERFACE kt47_bus kt47_judgement kt47_master kt47_module
    kt47_d2xx_${_backend}_archive)
  set_target_properties(${_name}_library PROPERTIES EXPORT_NAME ${_name})
  add_library(KT47::${_name} ALIAS ${_name}_library)
endforeach()

foreach(_part module master judgement bus d2xx_api platform_api sim_model)
  set_target_properties(kt47_${_part} PROPERTIES EXPORT_NAME ${_part})
endforeach()
set(_kt47_exported kt47_library kt47_module kt47_master kt47_judgement kt47_bus kt47_d2xx_api kt47_platform_api)
# The simulated bus's part is a set and a component of its own, Simulated,
# which the packages leave out (unless the chosen backend is the simulator).
set(_kt47_simulated kt47_simulated_library kt47_sim_model kt47_d2xx_sim_archive)
if(KT47_D2XX STREQUAL "sim")
  list(APPEND _kt47_exported ${_kt47_simulated})
  set(_kt47_simulated "")
else()
  list(APPEND _kt47_exported kt47_d2xx_${KT47_D2XX}_archive)
endif()

# What the chosen backend needs of the system, for the package and the .pc file.
set(KT47_PACKAGE_DEPENDENCIES "")
set(_kt47_pc_backend "-lkt47_d2xx_${KT47_D2XX}")
set(_kt47_pc_requires "")
if(KT47_D2XX STREQUAL "libftdi")
  set_target_properties(kt47_ftdi_packet_reader PROPERTIES EXPORT_NAME ftdi_packet_reader)
  list(APPEND _kt47_exported kt47_ftdi_packet_reader)
  set(KT47_PACKAGE_DEPENDENCIES [[
find_dependency(PkgConfig)
pkg_check_modules(KT47_LIBFTDI QUIET IMPORTED_TARGET libftdi1 libusb-1.0)
if(NOT KT47_LIBFTDI_FOUND)
  set(KT47_FOUND FALSE)
  set(KT47_NOT_FOUND_MESSAGE "KT47 was built on libftdi1: pkg-config finds no libftdi1 and libusb-1.0 (Debian: libftdi1-dev libusb-1.0-0-dev)")
  return()
endif()]])
  string(APPEND _kt47_pc_backend " -lkt47_ftdi_packet_reader")
  set(_kt47_pc_requires "libftdi1 libusb-1.0")
elseif(KT47_D2XX STREQUAL "ftd2xx" AND NOT WIN32)
  # (On Windows the backend loads FTD2XX.dll itself.)
  string(APPEND _kt47_pc_backend " ${FTD2XX_LIBRARY}")
elseif(KT47_D2XX STREQUAL "sim")
  string(APPEND _kt47_pc_backend " -lkt47_sim_model")
endif()

install(TARGETS ${_kt47_exported} EXPORT KT47Targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT KT47Targets NAMESPACE KT47:: DESTINATION ${_kt47_package_dir} COMPONENT Development)
if(_kt47_simulated)
  install(TARGETS ${_kt47_simulated} EXPORT KT47SimulatedTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Simulated
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT KT47SimulatedTargets NAMESPACE KT47:: DESTINATION ${_kt47_package_dir} COMPONENT Simulated)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KT47Config.cmake.in
  ${PROJECT_BINARY_DIR}/package/KT47Config.cmake INSTALL_DESTINATION ${_kt47_package_dir})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/KT47ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/KT47Config.cmake ${PROJECT_BINARY_DIR}/package/KT47ConfigVersion.cmake
  DESTINATION ${_kt47_package_dir} COMPONENT Development)

# The .pc files find the prefix from where they lie, so that the installed
# tree may be moved.
file(RELATIVE_PATH _kt47_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(_variant "kt47;${_kt47_pc_backend};${_kt47_pc_requires};chosen D2XX backend (${KT47_D2XX})"
                 "kt47-simulated;-lkt47_d2xx_sim -lkt47_sim_model;;simulated bus, set up by KT47_SIM")
  list(GET _variant 0 KT47_PC_NAME)
  list(GET _variant 1 KT47_PC_BACKEND)
  list(GET _variant 2 KT47_PC_REQUIRES)
  list(GET _variant 3 KT47_PC_WHICH)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kt47.pc.in ${PROJECT_BINARY_DIR}/package/${KT47_PC_NAME}.pc @ONLY)
  set(_component Development)
  if(KT47_PC_NAME STREQUAL "kt47-simulated" AND _kt47_simulated)
    set(_component Simulated)
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/package/${KT47_PC_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT ${_component})
endforeach()
