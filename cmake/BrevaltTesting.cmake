# GoogleTest is built from Debian's sources in every build tree, so the
# sanitizer trees get an instrumented copy too.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# The sanitizer trees build only the tests that carry their label.
add_custom_target(brevalt_sanitize_tests)
add_custom_target(brevalt_tsan_tests)

set(BREVALT_IN_NETNS ${CMAKE_SOURCE_DIR}/scripts/in-netns)

# brevalt_add_test(NAME n SOURCES a.cpp... [LIBS l...] [LABELS x...]
#                  [NETNS] [TIMEOUT s] [ENV K=V...])
# One GoogleTest program, run by CTest as one test. LABELS:
#   e2e       slow end-to-end tests (ctest -LE e2e runs the rest)
#   sanitize  also run in the AddressSanitizer/UBSan tree
#   tsan      also run in the ThreadSanitizer tree
# NETNS runs the program in a network namespace of its own, so tests that
# bind fixed ports (8080, 1935, 53) can run side by side.
function(brevalt_add_test)
  cmake_parse_arguments(T "NETNS" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  # Every test is a program whose failed loop-thread checks abort.
  add_executable(${T_NAME} ${T_SOURCES}
    ${CMAKE_SOURCE_DIR}/common/test_support/failed_loop_checks_end_program.cpp)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(T_NETNS)
    add_test(NAME ${T_NAME} COMMAND ${BREVALT_IN_NETNS} $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if("sanitize" IN_LIST T_LABELS)
    add_dependencies(brevalt_sanitize_tests ${T_NAME})
  endif()
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(brevalt_tsan_tests ${T_NAME})
  endif()
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# brevalt_fuzzer(NAME n SOURCES entry.cpp... LIBS lib...)
# A libFuzzer program, in a clang tree only (elsewhere nothing). Each
# library in LIBS is compiled once more from its own sources as an object
# library with the fuzzer's coverage marks, so the fuzzer follows the
# libraries without a list of its own; the libraries themselves still bring
# their dependencies.
function(brevalt_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  set(objects)
  foreach(lib IN LISTS F_LIBS)
    set(covered ${lib}_fuzz_objects)
    if(NOT TARGET ${covered})
      get_target_property(sources ${lib} SOURCES)
      get_target_property(folder ${lib} SOURCE_DIR)
      set(paths)
      foreach(source IN LISTS sources)
        if(IS_ABSOLUTE ${source})
          list(APPEND paths ${source})
        else()
          list(APPEND paths ${folder}/${source})
        endif()
      endforeach()
      add_library(${covered} OBJECT ${paths})
      target_link_libraries(${covered} PUBLIC ${lib})
      # Compiled as the library compiles them, with what it links privately.
      target_include_directories(${covered} PRIVATE
        $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
      target_compile_definitions(${covered} PRIVATE
        $<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>)
      target_compile_options(${covered} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    list(APPEND objects $<TARGET_OBJECTS:${covered}>)
  endforeach()
  add_executable(${F_NAME} ${F_SOURCES} ${objects})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
