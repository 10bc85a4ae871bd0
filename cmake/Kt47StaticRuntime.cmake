# kt47_static_cxx_runtime(TARGET): links the C++ runtime (libstdc++ and
# libgcc) into a Linux program instead of loading it at start: loading and
# relocating libstdc++.so was most of what a short kt47 run cost (bench/
# StartUpBench.cpp measures it). Not under the sanitizers, whose runtime must
# see every operator new, and not on other platforms: mingw's programs carry
# their runtime already (see the top CMakeLists.txt), and Apple's toolchain has
# no static libc++.
function(kt47_static_cxx_runtime target)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT KT47_SANITIZE AND NOT KT47_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
