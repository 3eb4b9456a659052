# brevalt_bundle_program(target [NAME name])
# Registers a program for the bundle's resources folder (build/bundle/). The
# bundle target (bundle/CMakeLists.txt, added after every program folder)
# copies each registered program there under its name.
function(brevalt_bundle_program target)
  cmake_parse_arguments(B "" "NAME" "" ${ARGN})
  if(NOT B_NAME)
    set(B_NAME ${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY BREVALT_BUNDLE_PROGRAMS "${target}=${B_NAME}")
endfunction()
