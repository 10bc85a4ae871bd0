# Cross-building for 64-bit Windows with mingw-w64 (Debian: g++-mingw-w64-x86-64).
# Tests run under Wine (Debian: wine, wine64) through the crosscompiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
# The POSIX thread model: std::thread and std::mutex (the web console's)
# exist only there; its winpthreads is linked statically like the rest.
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(KT47_DLLTOOL ${_mingw}-dlltool CACHE FILEPATH "dlltool that makes the FTD2XX import library")

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CLI11, nlohmann/json and Asio are header-only and the same for every target: the
# cross build takes them from the build machine (Debian: libcli11-dev,
# nlohmann-json3-dev, libasio-dev), whose other headers stay out of its search.
foreach(_header_only "KT47_CLI11_DIR;CLI/CLI.hpp" "KT47_JSON_DIR;nlohmann/json.hpp" "KT47_ASIO_DIR;asio.hpp")
  list(GET _header_only 0 _variable)
  list(GET _header_only 1 _header)
  if(EXISTS /usr/include/${_header})
    set(${_variable} /usr/include CACHE PATH "Folder holding ${_header}")
  endif()
endforeach()

if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
