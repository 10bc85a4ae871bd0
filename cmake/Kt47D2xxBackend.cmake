# kt47_d2xx_backend(NAME OBJECTS objlib... [LIBRARIES lib...])
#
# Makes kt47_d2xx_NAME, the target of one D2XX backend: everything in
# d2xx/d2xx.h and d2xx/Platform.h. It is an INTERFACE target that hands its
# consumers the object files of the given OBJECT libraries and links them the
# given libraries. Being objects of the program itself, the functions are found
# whatever the order of the static libraries that call them (kt47_master,
# kt47_module), which a static backend library placed before them would not be.
function(kt47_d2xx_backend name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "OBJECTS;LIBRARIES")
  set(target kt47_d2xx_${name})
  add_library(${target} INTERFACE)
  foreach(objects IN LISTS arg_OBJECTS)
    target_sources(${target} INTERFACE $<TARGET_OBJECTS:${objects}>)
  endforeach()
  target_link_libraries(${target} INTERFACE kt47_d2xx_api ${arg_LIBRARIES})
endfunction()
