# kt47_d2xx_backend(NAME OBJECTS objlib... [LIBRARIES lib...]
#                   [INSTALLABLE] [INSTALLED_LIBRARIES lib...])
#
# Makes kt47_d2xx_NAME, the target of one D2XX backend: everything in
# kt47/d2xx/d2xx.h and kt47/platform/Platform.h. It is an INTERFACE target that hands its
# consumers the object files of the given OBJECT libraries and links them the
# given libraries. Being objects of the program itself, the functions are found
# whatever the order of the static libraries that call them (kt47_master,
# kt47_module), which a static backend library placed before them would not be.
#
# INSTALLABLE also makes kt47_d2xx_NAME_archive, the same objects as the static
# library libkt47_d2xx_NAME that `cmake --install` ships (programs built
# against the installed library link it after the others). It links
# INSTALLED_LIBRARIES where given (what the libraries are once installed),
# else LIBRARIES.
function(kt47_d2xx_backend name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "INSTALLABLE" "" "OBJECTS;LIBRARIES;INSTALLED_LIBRARIES")
  set(target kt47_d2xx_${name})
  add_library(${target} INTERFACE)
  foreach(objects IN LISTS arg_OBJECTS)
    target_sources(${target} INTERFACE $<TARGET_OBJECTS:${objects}>)
  endforeach()
  target_link_libraries(${target} INTERFACE kt47_d2xx_api ${arg_LIBRARIES})
  if(arg_INSTALLABLE)
    set(archive ${target}_archive)
    set(sources)
    foreach(objects IN LISTS arg_OBJECTS)
      list(APPEND sources $<TARGET_OBJECTS:${objects}>)
    endforeach()
    add_library(${archive} STATIC ${sources})
    set_target_properties(${archive} PROPERTIES OUTPUT_NAME kt47_d2xx_${name} EXPORT_NAME d2xx_${name}
                                                LINKER_LANGUAGE CXX)
    if(NOT DEFINED arg_INSTALLED_LIBRARIES)
      set(arg_INSTALLED_LIBRARIES ${arg_LIBRARIES})
    endif()
    target_link_libraries(${archive} INTERFACE kt47_d2xx_api ${arg_INSTALLED_LIBRARIES})
    set_property(GLOBAL APPEND PROPERTY KT47_INSTALLABLE_BACKENDS ${name})
  endif()
endfunction()
